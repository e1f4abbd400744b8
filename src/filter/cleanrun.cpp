#include "cleanrun.h"

#include "cleanui.h"
#include "copythendelete.h"
#include "deleted/copykeeper.h"
#include "guard.h"
#include "judgedmemory.h"
#include "pop3/pop3session.h"
#include "pop3/sasl.h"
#include "sessionopening.h"
#include "spammerlist.h"

#include "rules/rules.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>

#include <algorithm>

#include <memory>

namespace {

// The messages whose DELE the server refused: they stay on the server.
QSet<int> refusedNumbers(const Pop3Session &client)
{
    QSet<int> numbers;
    for (const auto &r : client.refusedDeletions())
        numbers.insert(r.first);
    return numbers;
}

QString doneText(int deleted)
{
    return QStringLiteral("Done. ") + QString::number(deleted) + QStringLiteral(" msgs deleted.");
}

// "2 msg(s) could not be read: 4, 9." The numbers stop after a few, the count does not.
QString unreadableText(const QList<CleanRun::Unreadable> &unreadable)
{
    constexpr int Shown = 10;
    QStringList numbers;
    for (int i = 0; i < unreadable.size() && i < Shown; ++i)
        numbers << QString::number(unreadable[i].number);
    if (unreadable.size() > Shown)
        numbers << QStringLiteral("...");
    return QString::number(unreadable.size()) + QStringLiteral(" msg(s) could not be read: ") +
           numbers.join(QStringLiteral(", ")) + QLatin1Char('.');
}

// The header as the question shows it: without the reply's end marker (the "." line) and the
// line breaks after the last header line.
QByteArray withoutEndMarker(QByteArray header)
{
    auto chopLineBreaks = [&header] {
        while (header.endsWith('\n') || header.endsWith('\r'))
            header.chop(1);
    };
    chopLineBreaks();
    if (header == "." || header.endsWith("\n.")) {
        header.chop(1);
        chopLineBreaks();
    }
    return header;
}

} // namespace

CleanRun::CleanRun(Pop3Session &client, CleanUi &ui, QObject *parent)
    : QObject(parent), m_client(client), m_ui(ui)
{
}

CleanRun::~CleanRun() = default;

template <typename Body> void CleanRun::guarded(Body &&body)
{
    std::exception_ptr failure;
    try {
        body();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        fail(failure);
}

Pop3Session::Failure CleanRun::failure()
{
    const int id = m_runId;
    return [this, id](const std::exception_ptr &e) {
        if (id == m_runId && m_running)
            fail(e);
    };
}

bool CleanRun::start(const CleanAccount &account, const SpammerList &list,
                     const CleanOptions &options)
{
    if (m_running)
        return false;
    m_running = true;
    ++m_runId;
    m_account = account;
    m_list = &list;
    m_options = options;
    m_afterStop = nullptr;
    guarded([this] {
        emit runStarted();
        beginSession();
    });
    return true;
}

void CleanRun::beginSession()
{
    m_ui.clearSenders();
    if (m_account.host.isEmpty() || m_account.user.isEmpty() ||
        (m_account.password.isEmpty() && m_account.accessToken.isEmpty())) {
        finish(Result::Skipped);
        return;
    }

    // RFC 2449 LOGIN-DELAY: the server may refuse or punish a login that comes sooner.
    m_mailbox = m_account.host + QLatin1Char('\n') + m_account.user;
    const qint64 waitMs =
        LoginDelays::shared().waitMs(m_mailbox, QDateTime::currentMSecsSinceEpoch());
    if (waitMs > 0) {
        if (!m_options.automatic)
            m_ui.setStatus(QStringLiteral("Too soon for this server (LOGIN-DELAY): wait %1 s.")
                               .arg((waitMs + 999) / 1000));
        finish(Result::TooSoon);
        return;
    }

    m_deletedCount = 0;
    m_unknownCount = 0;
    m_settle = false;
    m_wouldDeleteCount = 0;
    m_unreadable.clear();
    m_keptForCopy = 0;
    m_keptForCopyReport.clear();
    m_storeUnusable = false;
    m_judgedBefore = 0;
    m_saidLacksTop = false;
    m_deletionsTookEffect = false;
    emit sessionStarting();
    m_ui.setProgressMinimum(0);

    m_withRules = m_options.rules && !m_options.rules->isEmpty();
    // The learned score judges what the list and rules leave: every message goes through
    // decide() then.
    m_withScore = m_options.learned.model != nullptr;
    m_userDecisions.clear();
    m_probablySpamCount = 0;
    // The memory of earlier verdicts holds for one version of all that decides, fixed for the
    // whole run: not when the provider's id is still to be learned from the first message, nor
    // under a score that may act (it changes with every decision learned).
    m_remember =
        !m_options.judgedPath.isEmpty() &&
        !(m_withRules && m_options.rules->usesAuthResults() && m_options.authservId.isEmpty()) &&
        !(m_withScore && m_options.learned.acts);
    m_version = m_remember ? JudgedMemory::version(*m_list, m_withRules ? m_options.rules : nullptr,
                                                   m_options.authservId)
                           : QByteArray();

    m_opening = std::make_unique<SessionOpening>(m_client, m_ui);
    SessionOpening::Steps steps;
    // The copies kept before deletions need the sizes, the memory the unique ids: asked with
    // the count, one round trip.
    steps.beforeCount = [this] {
        if ((m_options.keep.enabled && !m_options.dryRun) || m_remember)
            m_client.queueSizesAndIds();
    };
    // The server's LOGIN-DELAY comes with the CAPA after login, answered before STAT.
    steps.loggedIn = [this] {
        LoginDelays::shared().loggedIn(m_mailbox, QDateTime::currentMSecsSinceEpoch(),
                                       m_client.loginDelaySeconds());
    };
    m_step = Step::Opening;
    const int id = m_runId;
    m_opening->open(
        m_account, steps,
        [this, id](SessionOpening::Outcome outcome) {
            if (id == m_runId && m_running)
                guarded([this, outcome] { opened(int(outcome)); });
        },
        failure());
}

void CleanRun::opened(int outcome)
{
    switch (SessionOpening::Outcome(outcome)) {
    case SessionOpening::Outcome::LoggedIn:
        break;
    case SessionOpening::Outcome::ConnectFailed:
    case SessionOpening::Outcome::NoTls:
        finish(Result::ConnectFailed);
        return;
    case SessionOpening::Outcome::LoginRefused:
        finish(Result::LoginFailed);
        return;
    }
    m_total = m_client.messageCount();
    m_ui.setProgressMaximum(m_total);

    // Before each DELE a durable copy: sizes (and UIDLs) tell what to fetch; the fetches go out
    // as spam is found and the DELE follows each copy once it is on disk.
    m_deletions.reset();
    m_keeper.reset();
    m_sizes.clear();
    m_ids.clear();
    bool list = false;
    if (m_options.keep.enabled && !m_options.dryRun) {
        m_keeper = std::make_unique<CopyKeeper>(
            m_options.keep.flow, DeletedAccount{m_account.name, m_account.host, m_account.user},
            m_options.keep.settings, m_options.keep.copies, m_options.keep.store);
        // Without copies the store is opened at the first deletion (CopyThenDelete), so a run
        // that deletes nothing neither makes nor syncs the index.
        if (m_keeper->copies() && m_keeper->begin())
            list = true;
        // Without copies the rows still carry each message's unique id, so the next session
        // can settle them should QUIT's answer be lost.
        if (!m_keeper->copies())
            list = true;
        // Deletions of an earlier session whose end is not known are settled by the unique ids
        // before anything is deleted now.
        m_settle = m_keeper->hasUnsettled();
        if (m_settle)
            list = true;
        m_deletions = std::make_unique<CopyThenDelete>(m_client, *m_keeper, nullptr);
    }
    if (m_remember)
        list = true;
    if (!list || m_total <= 0) {
        listed();
        return;
    }
    m_step = Step::Listing;
    const int id = m_runId;
    m_client.listSizesAndIds(
        [this, id](const Pop3Session::Listing &listing) {
            if (id != m_runId || !m_running)
                return;
            m_sizes = listing.sizes;
            m_ids = listing.ids;
            guarded([this] { listed(); });
        },
        failure());
}

void CleanRun::listed()
{
    // The memory is used and renewed only on a listing that leaves no doubt which message is
    // which: LIST and UIDL each name every message once, and no id is given twice. A message
    // judged clean before is known by its unique id whatever its number now, so a deletion by
    // another client between two runs costs no header read.
    const bool idsUsable = !m_ids.isEmpty() && m_client.listingsInStep() && [this] {
        QSet<QByteArray> seen;
        seen.reserve(m_ids.size());
        for (const QByteArray &id : std::as_const(m_ids)) {
            if (seen.contains(id))
                return false;
            seen.insert(id);
        }
        return true;
    }();
    m_memoryUsable = m_remember && idsUsable;
    if (m_settle && m_keeper)
        settleEarlier(idsUsable);
    if (m_remember && m_ids.isEmpty() && m_total > 0)
        m_ui.noUniqueIds();
    m_judged.clear();
    if (m_memoryUsable && !m_options.rescan) {
        const QHash<QByteArray, int> remembered =
            JudgedMemory::load(m_options.judgedPath, m_account.host, m_account.user, m_version);
        if (!remembered.isEmpty()) {
            m_judged.assign(size_t(m_total) + 1, false);
            for (auto it = m_ids.cbegin(); it != m_ids.cend(); ++it)
                m_judged[size_t(it.key())] = remembered.contains(it.value());
            m_client.skipHeaders(m_judged);
        }
    }
    // Nothing to fetch after the headers (no copies, or no deletion at all): the step check
    // rides with the last header read.
    if (!m_options.dryRun && (!m_keeper || !m_keeper->copies()))
        m_client.checkStepBehindLastHeader();
    m_clean.clear();
    m_authservId = m_options.authservId;
    m_learnedAuthservId.clear();
    m_index = 1;
    // The size rules need sizes: one LIST before the first TOP, unless the copies read them.
    // So does a count above UnlistedCount that no listing has proven yet: the mailbox is what
    // the server lists, and a STAT that says otherwise (2,147,483,647) ends the session before
    // the first TOP instead of one TOP per number it claims. A smaller count costs no extra
    // round trip, and its reads are bounded by it.
    const bool unproven = m_sizes.isEmpty() && m_total > UnlistedCount;
    if (((m_withRules && m_options.rules->usesSize() && m_sizes.isEmpty()) || unproven) &&
        m_total > 0) {
        m_step = Step::Listing;
        const int id = m_runId;
        m_client.listSizes(
            [this, id](const QMap<int, qint64> &sizes) {
                if (id != m_runId || !m_running)
                    return;
                m_sizes = sizes;
                guarded([this] { scanNext(); });
            },
            failure());
        return;
    }
    scanNext();
}

// Numbers stay as counted at login: a deletion does not renumber within a connection.
void CleanRun::scanNext()
{
    while (m_index <= m_total) {
        const int i = m_index;
        m_ui.setProgressPosition(i);
        if (m_judged.empty() || !m_judged[size_t(i)])
            break;
        // Kept as a full scan keeps it; a Stop meanwhile ends the run here as at a header.
        if (!m_client.connected())
            throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not connected"));
        ++m_judgedBefore;
        m_clean.push_back(i);
        m_ui.messageJudgedBefore(i);
        if (m_judgedBefore % 64 == 0) {
            betweenMessages();
            return;
        }
        ++m_index;
    }
    if (m_index > m_total) {
        scanEnded();
        return;
    }
    m_step = Step::Scanning;
    const int id = m_runId;
    m_client.retrieveHeader(
        m_index,
        [this, id](const QByteArray &header) {
            if (id == m_runId && m_running)
                guarded([this, &header] { headerRead(header); });
        },
        failure());
}

void CleanRun::headerRead(const QByteArray &header)
{
    const int i = m_index;
    if (header.isEmpty()) {
        sayLacksTop();
        // Kept unmatched: a cut header could hide a trusted entry further down.
        const Unreadable u{i, m_client.headerProblem()};
        m_unreadable.append(u);
        m_ui.messageUnreadable(u.number, u.reason);
        betweenMessages();
        return;
    }
    sayLacksTop();
    if (m_deletions)
        m_deletions->settleArrived();
    const MatchResult match = m_list->match(header);
    m_ui.messageExamined(i, match, header);
    if (m_withRules || m_withScore) {
        decideByRules(header, match);
    } else if (match.outcome != MatchOutcome::Spam) {
        m_clean.push_back(i);
        betweenMessages();
    } else {
        takeSpam(header, match);
    }
}

void CleanRun::settleEarlier(bool idsUsable)
{
    const CopyKeeper::Ids kind = m_total == 0 ? CopyKeeper::Ids::Empty
                                 : idsUsable  ? CopyKeeper::Ids::Listed
                                              : CopyKeeper::Ids::None;
    const CopyKeeper::Settled settled = m_keeper->settle(m_ids.values(), kind);
    if (settled.deleted + settled.kept > 0)
        m_ui.serverNotice(QStringLiteral("Deletions of an earlier session whose end was not known: "
                                         "%1 carried out, %2 not (still on the server).")
                              .arg(settled.deleted)
                              .arg(settled.kept));
    if (settled.unknown > 0)
        m_ui.serverNotice(QStringLiteral("%1 deletion(s) of an earlier session stay unknown: no "
                                         "unique id tells whether they were carried out.")
                              .arg(settled.unknown));
}

void CleanRun::sayLacksTop()
{
    if (m_saidLacksTop || !m_client.lacksTop())
        return;
    m_saidLacksTop = true;
    m_ui.serverNotice(QStringLiteral("The server has no TOP: each message up to %1 KB is read "
                                     "whole (RETR) to judge its header; larger ones are kept "
                                     "unread.")
                          .arg(m_client.retrLimit() / 1024));
}

void CleanRun::takeSpam(const QByteArray &header, const MatchResult &match)
{
    emit spamFound();
    // Recorded before any question, so a message the user keeps still counts there.
    const QString why =
        QStringLiteral("entry \"") + QString::fromLocal8Bit(match.entry) + QLatin1Char('"');
    if (m_options.recordSenders)
        m_ui.recordSenderWhy(header, match.entry, why);
    const int i = m_index;
    const QByteArray entry = match.entry;
    const auto decided = [this, i, header, why, entry](bool yes) {
        m_userDecisions.append({header, yes});
        if (yes)
            requestDeletion(i, header, why, entry, [this] { betweenMessages(); });
        else
            betweenMessages();
    };
    if (m_options.preview)
        ask(withoutEndMarker(header), why, decided);
    else
        decided(true);
}

void CleanRun::decideByRules(const QByteArray &header, const MatchResult &match)
{
    const int number = m_index;
    static const RuleSet noRules;
    const RuleSet &rules = m_options.rules ? *m_options.rules : noRules;
    if (m_authservId.isEmpty() && rules.usesAuthResults()) {
        // The provider stamps its field above everything the message brought along.
        m_authservId = topmostAuthservId(HeaderBlock(header));
        m_learnedAuthservId = m_authservId;
    }
    RuleMessage message(header, m_sizes.value(number, -1), m_authservId);
    Decision d = decide(rules, message, match, m_list->entries());
    LearnedScore::apply(m_options.learned, message, &d);
    m_ui.messageDecided(number, d, header);
    if (d.probablySpam) {
        ++m_probablySpamCount;
        if (m_options.recordSenders && !message.mailboxes().isEmpty())
            m_ui.recordSenderWhy(header, message.mailboxes().first().address.toLocal8Bit(), d.why);
    }
    if (!d.deletes()) {
        // A verdict that holds for a later run.
        m_clean.push_back(number);
        betweenMessages();
        return;
    }
    emit spamFound();
    if (m_options.recordSenders) {
        // Rows group by the entry; a rule names no entry, so its sender's address groups.
        QByteArray entry = d.entry;
        if (entry.isEmpty() && !message.mailboxes().isEmpty())
            entry = message.mailboxes().first().address.toLocal8Bit();
        if (entry.isEmpty())
            entry = header;
        m_ui.recordSenderWhy(header, entry, d.why);
    }
    // A message the user chose to keep is not remembered: the next run asks again, as a full
    // scan would.
    const QString why = d.why;
    const QByteArray entry = d.entry;
    // What the user decided teaches the score; the score's own deletions, unconfirmed, do not.
    const bool asked = m_options.preview || d.action == Decision::Action::Ask;
    const bool teaches = asked || d.by != Decision::By::LearnedScore;
    const auto decided = [this, number, header, why, entry, teaches](bool yes) {
        if (teaches)
            m_userDecisions.append({header, yes});
        if (yes)
            requestDeletion(number, header, why, entry, [this] { betweenMessages(); });
        else
            betweenMessages();
    };
    if (asked)
        ask(withoutEndMarker(header), why, decided);
    else
        decided(true);
}

void CleanRun::ask(const QByteArray &header, const QString &why,
                   const std::function<void(bool)> &then)
{
    // Asked from the event loop, so no reply's handling is under way while the user thinks;
    // the run waits without holding anything on the stack. An answer after the run has ended
    // (Stop) or gone is dropped.
    m_step = Step::Asking;
    const int question = ++m_questionId;
    const int id = m_runId;
    const QPointer<CleanRun> self(this);
    const auto answered = [self, question, id, then](bool yes) {
        // Handled from the event loop, whenever the front end answers.
        QMetaObject::invokeMethod(
            self,
            [self, question, id, then, yes] {
                if (!self || self->m_questionId != question || self->m_runId != id ||
                    !self->m_running)
                    return;
                self->m_questionId = 0;
                self->guarded([&] { then(yes); });
            },
            Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(
        this,
        [this, header, why, question, id, answered] {
            if (m_questionId != question || m_runId != id || !m_running)
                return;
            std::exception_ptr failure;
            try {
                m_ui.askDeletion(header, why, answered);
            } catch (...) {
                failure = std::current_exception();
            }
            // The front end failed: the run ends as at any failure.
            if (failure && m_questionId == question) {
                m_questionId = 0;
                fail(failure);
            }
        },
        Qt::QueuedConnection);
}

void CleanRun::requestDeletion(int number, const QByteArray &header, const QString &why,
                               const QByteArray &entry, const std::function<void()> &next)
{
    if (m_options.dryRun) {
        ++m_wouldDeleteCount;
        next();
        return;
    }
    if (!m_deletions) {
        m_client.deleteMessage(number);
        next();
        return;
    }
    KeptMessage details;
    details.why = why;
    details.entry = entry;
    details.number = number;
    details.uidl = m_ids.value(number);
    details.size = m_sizes.value(number, -1);
    m_step = Step::Copying;
    const int id = m_runId;
    m_deletions->request(
        details, header,
        [this, id, next] {
            if (id == m_runId && m_running)
                guarded(next);
        },
        failure(), m_client.wholeMessage(number));
}

void CleanRun::betweenMessages()
{
    m_ui.betweenMessages();
    m_step = Step::BetweenMessages;
    const int id = m_runId;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            if (id != m_runId || !m_running)
                return;
            const auto next = [this] {
                ++m_index;
                guarded([this] { scanNext(); });
            };
            // A Stop under way decides first, as if it had come between the two messages.
            if (m_stopping)
                m_afterStop = next;
            else
                next();
        },
        Qt::QueuedConnection);
}

void CleanRun::scanEnded()
{
    m_step = Step::Copying;
    const int id = m_runId;
    const auto quit = [this, id] {
        if (id != m_runId || !m_running)
            return;
        m_step = Step::Quitting;
        m_client.quit([this, id] {
            if (id == m_runId && m_running)
                guarded([this] { quitted(); });
        });
    };
    if (m_deletions)
        m_deletions->settleAll(quit, failure());
    else
        quit();
}

DeletedRow::Outcome CleanRun::rowsOutcome() const
{
    switch (m_client.quitOutcome()) {
    case QuitOutcome::Committed:
        return DeletedRow::Outcome::Deleted;
    case QuitOutcome::Unknown:
        return DeletedRow::Outcome::Unknown;
    case QuitOutcome::NotCommitted:
        break;
    }
    return DeletedRow::Outcome::Kept;
}

void CleanRun::quitted()
{
    if (m_keeper) {
        m_keeper->finish(rowsOutcome(), refusedNumbers(m_client));
        m_keptForCopy = m_keeper->keptCount();
        m_keptForCopyReport = m_keeper->keptReport();
        m_storeUnusable = m_keeper->begun() && !m_keeper->usable();
        m_deletions.reset();
        m_keeper.reset();
    }
    // QUIT went out and its answer was lost: the server may have committed or not.
    if (m_client.deletionsInDoubt() > 0) {
        outcomeUnknown();
        finish(Result::OutcomeUnknown);
        return;
    }
    // A lost connection or a protocol error before QUIT went out, or QUIT refused, means the
    // server kept this connection's messages: saying "deleted" now would be false, so the run
    // ends as any failed run does.
    if (m_client.failed()) {
        finish(Result::EndedEarly);
        return;
    }
    m_deletionsTookEffect = true;
    // Only the DELEs the server accepted were committed by its QUIT.
    m_deletedCount = m_client.acceptedDeletions();
    // A list changed while the run went on judged some messages under each version: no memory.
    if (m_memoryUsable && JudgedMemory::version(*m_list, m_withRules ? m_options.rules : nullptr,
                                                m_options.authservId) == m_version)
        rememberClean(m_options.judgedPath, m_account, m_version, m_clean, m_ids);

    m_ui.setProgressPosition(0);
    QString done = doneText(m_deletedCount);
    if (!m_unreadable.isEmpty())
        done += QLatin1Char(' ') + unreadableText(m_unreadable);
    if (m_probablySpamCount > 0)
        done += QStringLiteral(" %1 msg(s) probably spam by the learned score, kept.")
                    .arg(m_probablySpamCount);
    m_ui.setStatus(done);
    m_ui.setTooltip(done);
    if (m_deletedCount != 0) {
        QString report = QStringLiteral("Your mailbox is cleaned! ") +
                         QString::number(m_deletedCount) +
                         QStringLiteral(" spam messages deleted!");
        if (!m_unreadable.isEmpty())
            report += QLatin1Char('\n') + unreadableText(m_unreadable);
        m_ui.showMessage(report);
        if (m_options.recordSenders)
            m_ui.showSendersList();
    }
    if (!m_keptForCopyReport.isEmpty())
        m_ui.messagesKept(m_keptForCopyReport);
    finish(Result::Completed);
}

void CleanRun::outcomeUnknown()
{
    m_deletedCount = 0;
    m_unknownCount = m_client.deletionsInDoubt();
    const QString text =
        QStringLiteral("The answer to QUIT was lost: %1 deletion(s) may or may not have been "
                       "carried out.")
            .arg(m_unknownCount);
    m_ui.setProgressPosition(0);
    m_ui.setStatus(text);
    m_ui.setTooltip(text);
    // Settled by the unique ids the next session lists; without them nothing can tell.
    m_ui.showMessage(
        text + QLatin1Char('\n') +
        (m_ids.isEmpty()
             ? QStringLiteral("No unique ids were read in this session: they stay unknown.")
             : QStringLiteral("The next run on this account tells which.")));
    if (!m_keptForCopyReport.isEmpty())
        m_ui.messagesKept(m_keptForCopyReport);
}

void CleanRun::fail(const std::exception_ptr &failure)
{
    if (!m_running || m_step == Step::EndingEarly)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        try {
            qCDebug(lcClean).noquote() << "The clean ended early:" << caughtText();
        } catch (...) {
        }
    }
    m_questionId = 0;
    m_step = Step::EndingEarly;
    // A Stop under way decides what its QUIT committed before the run says how it ended.
    if (m_stopping) {
        m_afterStop = [this] { endEarly(); };
        return;
    }
    endEarly();
}

void CleanRun::endEarly()
{
    // A connection still open is closed without QUIT, so the server keeps its messages and a
    // later Stop commits nothing.
    try {
        m_client.abort();
    } catch (...) {
    }
    // The rows of this session say whether a Stop's QUIT committed their deletions.
    try {
        if (m_keeper)
            m_keeper->finish(m_unknownCount > 0      ? DeletedRow::Outcome::Unknown
                             : m_deletionsTookEffect ? DeletedRow::Outcome::Deleted
                                                     : DeletedRow::Outcome::Kept,
                             refusedNumbers(m_client));
    } catch (...) {
    }
    m_deletions.reset();
    m_keeper.reset();
    finish(m_unknownCount > 0 ? Result::OutcomeUnknown : Result::EndedEarly);
}

void CleanRun::finish(Result result)
{
    m_result = result;
    m_running = false;
    m_step = Step::Idle;
    m_questionId = 0;
    m_afterStop = nullptr;
    // The last thing the run does: a slot may destroy it.
    try {
        emit runFinished(result);
    } catch (...) {
    }
}

void CleanRun::stop()
{
    // A second Stop while the first waits for QUIT's answer adds nothing.
    const bool already = m_stopping;
    m_stopping = true;
    // An open question ends the run once the QUIT is done: the message is kept.
    if (m_questionId != 0 && m_running) {
        m_questionId = 0;
        fail(std::make_exception_ptr(
            Pop3Error(Pop3Error::Code::Cancelled, QStringLiteral("Stopped"))));
    }
    if (already)
        return;
    // Copies already on their way count as requested deletions: kept, then DELE, then QUIT.
    if (m_deletions && m_client.connected()) {
        try {
            m_deletions->settleArrived();
            m_deletions->commit();
        } catch (...) {
        }
    }
    // A quit already under way (the run's last step) is not connected: it decides alone.
    const bool open = m_client.connected();
    m_client.quitWithin(m_stopWaitMs, [this, open](bool accepted) { stopped(accepted, open); });
}

void CleanRun::stopped(bool accepted, bool wasOpen)
{
    try {
        if (accepted) {
            m_deletionsTookEffect = true;
            m_deletedCount = m_client.acceptedDeletions();
        } else if (wasOpen) {
            m_deletionsTookEffect = false;
            m_deletedCount = 0;
        }
        if (wasOpen && m_running && m_client.deletionsInDoubt() > 0) {
            // Stop's QUIT went out and its answer was lost: the run ends saying so.
            outcomeUnknown();
        } else {
            m_ui.setProgressPosition(0);
            m_ui.setStatus(m_deletedCount != 0 && m_deletionsTookEffect ? doneText(m_deletedCount)
                                                                        : QString());
        }
    } catch (...) {
    }
    m_stopping = false;
    const QPointer<CleanRun> self(this);
    emit stopFinished();
    if (!self)
        return;
    if (m_afterStop) {
        const std::function<void()> next = std::move(m_afterStop);
        m_afterStop = nullptr;
        next();
    }
}

void CleanRun::rememberClean(const QString &path, const CleanAccount &account,
                             const QByteArray &version, const std::vector<int> &clean,
                             const QMap<int, QByteArray> &ids)
{
    // The next session numbers the messages left in order: each one moves down by the
    // deletions this QUIT committed below it.
    QList<int> gone = m_client.acceptedDeletionNumbers();
    std::sort(gone.begin(), gone.end());
    QHash<QByteArray, int> memory;
    memory.reserve(qsizetype(clean.size()));
    qsizetype below = 0;
    for (int n : clean) {
        while (below < gone.size() && gone[below] < n)
            ++below;
        memory.insert(ids.value(n), n - int(below));
    }
    // A memory that cannot be written costs the next run its speed, not its result.
    QString error;
    JudgedMemory::save(path, account.host, account.user, version, memory, &error);
}
