#include "cleanrun.h"

#include "cleanui.h"
#include "copythendelete.h"
#include "deleted/copykeeper.h"
#include "guard.h"
#include "judgedmemory.h"
#include "pop3/pop3client.h"
#include "pop3/sasl.h"
#include "sessionopening.h"
#include "spammerlist.h"

#include "rules/rules.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

#include <algorithm>

#include <memory>

namespace {

// Marks the run in progress for as long as CleanMailbox is on the stack, whatever way it ends.
class RunningFlag
{
public:
    explicit RunningFlag(bool &flag) : m_flag(flag) { m_flag = true; }
    ~RunningFlag() { m_flag = false; }
    RunningFlag(const RunningFlag &) = delete;
    RunningFlag &operator=(const RunningFlag &) = delete;

private:
    bool &m_flag;
};

// The messages whose DELE the server refused: they stay on the server.
QSet<int> refusedNumbers(const Pop3Client &client)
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

CleanRun::CleanRun(Pop3Client &client, CleanUi &ui, QObject *parent)
    : QObject(parent), m_client(client), m_ui(ui)
{
}

CleanRun::~CleanRun() = default;

CleanRun::Result CleanRun::CleanMailbox(const CleanAccount &account, const SpammerList &list,
                                        const CleanOptions &options)
{
    if (m_running)
        return Result::Refused;
    RunningFlag flag(m_running);
    Result result = Result::EndedEarly;
    try {
        emit runStarted();
        result = runSteps(account, list, options);
    } catch (...) {
        // A failed client operation, Stop cutting a wait short, or anything else: the run ends
        // here, silently, keeping the texts and counts it reached. A connection still open is
        // closed without QUIT, so the server keeps its messages and a later Stop commits
        // nothing.
        result = Result::EndedEarly;
        try {
            qCDebug(lcClean).noquote() << "The clean ended early:" << caughtText();
        } catch (...) {
        }
        try {
            m_client.Abort();
        } catch (...) {
        }
        // The rows of this session say whether a Stop's QUIT committed their deletions.
        try {
            if (m_keeper)
                m_keeper->finish(m_deletionsTookEffect, refusedNumbers(m_client));
        } catch (...) {
        }
        m_deletions.reset();
        m_keeper.reset();
    }
    try {
        emit runFinished(result);
    } catch (...) {
    }
    return result;
}

CleanRun::Result CleanRun::runSteps(const CleanAccount &account, const SpammerList &list,
                                    const CleanOptions &options)
{
    m_ui.clearSenders();
    if (account.host.isEmpty() || account.user.isEmpty() ||
        (account.password.isEmpty() && account.accessToken.isEmpty()))
        return Result::Skipped;

    // RFC 2449 LOGIN-DELAY: the server may refuse or punish a login that comes sooner.
    const QString mailbox = account.host + QLatin1Char('\n') + account.user;
    const qint64 waitMs =
        LoginDelays::shared().waitMs(mailbox, QDateTime::currentMSecsSinceEpoch());
    if (waitMs > 0) {
        if (!options.automatic)
            m_ui.setStatus(QStringLiteral("Too soon for this server (LOGIN-DELAY): wait %1 s.")
                               .arg((waitMs + 999) / 1000));
        return Result::TooSoon;
    }

    m_deletedCount = 0;
    m_wouldDeleteCount = 0;
    m_unreadable.clear();
    m_keptForCopy = 0;
    m_keptForCopyReport.clear();
    m_storeUnusable = false;
    m_judgedBefore = 0;
    m_deletionsTookEffect = false;
    emit sessionStarting();
    m_ui.setProgressMinimum(0);

    const bool withRules = options.rules && !options.rules->isEmpty();
    // The learned score judges what the list and rules leave: every message goes through
    // decide() then.
    const bool withScore = options.learned.model != nullptr;
    m_userDecisions.clear();
    m_probablySpamCount = 0;
    // The memory of earlier verdicts holds for one version of all that decides, fixed for the
    // whole run: not when the provider's id is still to be learned from the first message, nor
    // under a score that may act (it changes with every decision learned).
    const bool remember =
        !options.judgedPath.isEmpty() &&
        !(withRules && options.rules->usesAuthResults() && options.authservId.isEmpty()) &&
        !(withScore && options.learned.acts);
    const QByteArray version =
        remember
            ? JudgedMemory::version(list, withRules ? options.rules : nullptr, options.authservId)
            : QByteArray();

    SessionOpening opening(m_client, m_ui);
    SessionOpening::Steps steps;
    // The copies kept before deletions need the sizes, the memory the unique ids: asked with
    // the count, one round trip.
    steps.beforeCount = [&] {
        if ((options.keep.enabled && options.keep.copies && !options.dryRun) || remember)
            m_client.QueueSizesAndIds();
    };
    // The server's LOGIN-DELAY comes with the CAPA after login, answered before STAT.
    steps.loggedIn = [&] {
        LoginDelays::shared().loggedIn(mailbox, QDateTime::currentMSecsSinceEpoch(),
                                       m_client.loginDelaySeconds());
    };
    switch (opening.open(account, steps)) {
    case SessionOpening::Outcome::LoggedIn:
        break;
    case SessionOpening::Outcome::ConnectFailed:
    case SessionOpening::Outcome::NoTls:
        return Result::ConnectFailed;
    case SessionOpening::Outcome::LoginRefused:
        return Result::LoginFailed;
    }
    const int total = m_client.MsgCount;
    m_ui.setProgressMaximum(total);

    // Before each DELE a durable copy: sizes (and UIDLs) tell what to fetch; the fetches go out
    // as spam is found and the DELE follows each copy once it is on disk.
    m_deletions.reset();
    m_keeper.reset();
    QMap<int, qint64> sizes;
    QMap<int, QByteArray> ids;
    bool listed = false;
    const auto listSizesAndIds = [&] {
        if (!listed && total > 0)
            m_client.ListSizesAndIds(&sizes, &ids);
        listed = true;
    };
    if (options.keep.enabled && !options.dryRun) {
        m_keeper = std::make_unique<CopyKeeper>(
            options.keep.flow, DeletedAccount{account.name, account.host, account.user},
            options.keep.settings, options.keep.copies, options.keep.store);
        if (m_keeper->begin() && m_keeper->copies())
            listSizesAndIds();
        m_deletions = std::make_unique<CopyThenDelete>(m_client, *m_keeper, nullptr);
    }
    if (remember)
        listSizesAndIds();

    // The memory is used and renewed only on a listing that leaves no doubt which message is
    // which: LIST and UIDL each name every message once, and no id is given twice. A message
    // judged clean before counts as examined only at the number it was expected at; anywhere
    // else its header is read again.
    const bool memoryUsable = remember && !ids.isEmpty() && m_client.listingsInStep() && [&ids] {
        QSet<QByteArray> seen;
        seen.reserve(ids.size());
        for (const QByteArray &id : ids) {
            if (seen.contains(id))
                return false;
            seen.insert(id);
        }
        return true;
    }();
    std::vector<bool> judged;
    if (memoryUsable) {
        const QHash<QByteArray, int> remembered =
            JudgedMemory::load(options.judgedPath, account.host, account.user, version);
        if (!remembered.isEmpty()) {
            judged.assign(size_t(total) + 1, false);
            for (auto it = ids.cbegin(); it != ids.cend(); ++it)
                judged[size_t(it.key())] = remembered.value(it.value(), 0) == it.key();
            m_client.skipHeaders(judged);
        }
    }
    std::vector<int> clean; // numbers judged clean in this run or before

    QByteArray authservId = options.authservId;
    m_learnedAuthservId.clear();
    // The size rules need sizes: one LIST before the first TOP, unless the copies read them.
    if (withRules && options.rules->usesSize() && sizes.isEmpty() && total > 0)
        sizes = m_client.ListSizes();

    // Numbers stay as counted at login: a deletion does not renumber within a connection.
    for (int i = 1; i <= total; ++i) {
        m_ui.setProgressPosition(i);
        if (!judged.empty() && judged[size_t(i)]) {
            // Kept as a full scan keeps it; a Stop meanwhile ends the run here as at a header.
            if (!m_client.Connected())
                throw Pop3Error(Pop3Error::Code::NotConnected, QStringLiteral("Not connected"));
            ++m_judgedBefore;
            clean.push_back(i);
            m_ui.messageJudgedBefore(i);
            if (m_judgedBefore % 64 == 0)
                m_ui.processEvents();
            continue;
        }
        const QByteArray header = m_client.RetrieveHeader(i);
        if (header.isEmpty()) {
            // Kept unmatched: a cut header could hide a trusted entry further down.
            const Unreadable u{i, m_client.headerProblem()};
            m_unreadable.append(u);
            m_ui.messageUnreadable(u.number, u.reason);
            m_ui.processEvents();
            continue;
        }
        if (m_deletions)
            m_deletions->settleArrived();
        const MatchResult match = list.match(header);
        m_ui.messageExamined(i, match, header);
        if (withRules || withScore) {
            if (decideByRules(i, header, match, list, sizes, ids, options, &authservId))
                clean.push_back(i);
        } else if (match.outcome != MatchOutcome::Spam) {
            clean.push_back(i);
        } else {
            emit spamFound();
            // Recorded before any question, so a message the user keeps still counts there.
            const QString why =
                QStringLiteral("entry \"") + QString::fromLocal8Bit(match.entry) + QLatin1Char('"');
            if (options.recordSenders)
                m_ui.recordSenderWhy(header, match.entry, why);
            bool decision = true;
            if (options.preview)
                decision = m_ui.confirmDeletion(withoutEndMarker(header), why);
            if (decision)
                requestDeletion(i, header, why, match.entry, sizes, ids, options);
            m_userDecisions.append({header, decision});
        }
        m_ui.processEvents();
    }
    if (m_deletions)
        m_deletions->settleAll();

    m_client.Quit();
    if (m_keeper) {
        m_keeper->finish(!m_client.Failed, refusedNumbers(m_client));
        m_keptForCopy = m_keeper->keptCount();
        m_keptForCopyReport = m_keeper->keptReport();
        m_storeUnusable = !m_keeper->usable();
        m_deletions.reset();
        m_keeper.reset();
    }
    // A lost connection or a protocol error on the way here, or QUIT itself refused or
    // unanswered, means the server kept this connection's messages: saying "deleted" now would
    // be false, so the run ends as any failed run does.
    if (m_client.Failed)
        return Result::EndedEarly;
    m_deletionsTookEffect = true;
    // Only the DELEs the server accepted were committed by its QUIT.
    m_deletedCount = m_client.acceptedDeletions();
    // A list changed while the run went on judged some messages under each version: no memory.
    if (memoryUsable && JudgedMemory::version(list, withRules ? options.rules : nullptr,
                                              options.authservId) == version)
        rememberClean(options.judgedPath, account, version, clean, ids);

    m_ui.setProgressPosition(0);
    QString done = doneText(m_deletedCount);
    if (!m_unreadable.isEmpty())
        done += QLatin1Char(' ') + unreadableText(m_unreadable);
    m_ui.setStatus(done);
    m_ui.setTooltip(done);
    if (m_deletedCount != 0) {
        QString report = QStringLiteral("Your mailbox is cleaned! ") +
                         QString::number(m_deletedCount) +
                         QStringLiteral(" spam messages deleted!");
        if (!m_unreadable.isEmpty())
            report += QLatin1Char('\n') + unreadableText(m_unreadable);
        m_ui.showMessage(report);
        if (options.recordSenders)
            m_ui.showSendersList();
    }
    if (!m_keptForCopyReport.isEmpty())
        m_ui.messagesKept(m_keptForCopyReport);
    return Result::Completed;
}

void CleanRun::requestDeletion(int number, const QByteArray &header, const QString &why,
                               const QByteArray &entry, const QMap<int, qint64> &sizes,
                               const QMap<int, QByteArray> &ids, const CleanOptions &options)
{
    if (options.dryRun) {
        ++m_wouldDeleteCount;
    } else if (!m_deletions) {
        m_client.DeleteMessage(number);
    } else {
        KeptMessage details;
        details.why = why;
        details.entry = entry;
        details.number = number;
        details.uidl = ids.value(number);
        details.size = sizes.value(number, -1);
        m_deletions->request(details, header);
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

bool CleanRun::decideByRules(int number, const QByteArray &header, const MatchResult &match,
                             const SpammerList &list, const QMap<int, qint64> &sizes,
                             const QMap<int, QByteArray> &ids, const CleanOptions &options,
                             QByteArray *authservId)
{
    static const RuleSet noRules;
    const RuleSet &rules = options.rules ? *options.rules : noRules;
    if (authservId->isEmpty() && rules.usesAuthResults()) {
        // The provider stamps its field above everything the message brought along.
        *authservId = topmostAuthservId(HeaderBlock(header));
        m_learnedAuthservId = *authservId;
    }
    RuleMessage message(header, sizes.value(number, -1), *authservId);
    Decision d = decide(rules, message, match, list.entries());
    LearnedScore::apply(options.learned, message, &d);
    m_ui.messageDecided(number, d, header);
    if (d.probablySpam) {
        ++m_probablySpamCount;
        if (options.recordSenders && !message.mailboxes().isEmpty())
            m_ui.recordSenderWhy(header, message.mailboxes().first().address.toLocal8Bit(), d.why);
    }
    if (!d.deletes())
        return true;
    emit spamFound();
    if (options.recordSenders) {
        // Rows group by the entry; a rule names no entry, so its sender's address groups.
        QByteArray entry = d.entry;
        if (entry.isEmpty() && !message.mailboxes().isEmpty())
            entry = message.mailboxes().first().address.toLocal8Bit();
        if (entry.isEmpty())
            entry = header;
        m_ui.recordSenderWhy(header, entry, d.why);
    }
    bool decision = true;
    if (options.preview || d.action == Decision::Action::Ask)
        decision = m_ui.confirmDeletion(withoutEndMarker(header), d.why);
    // A message the user chose to keep is not remembered: the next run asks again, as a full
    // scan would.
    if (decision)
        requestDeletion(number, header, d.why, d.entry, sizes, ids, options);
    // What the user decided teaches the score; the score's own deletions, unconfirmed, do not.
    const bool asked = options.preview || d.action == Decision::Action::Ask;
    if (asked || d.by != Decision::By::LearnedScore)
        m_userDecisions.append({header, decision});
    return false;
}

void CleanRun::stop()
{
    try {
        // Copies already on their way count as requested deletions: kept, then DELE, then QUIT.
        if (m_deletions && m_client.Connected()) {
            try {
                m_deletions->settleArrived();
                m_deletions->commit();
            } catch (...) {
            }
        }
        // A Quit already under way (the run's last step) is not Connected: it decides alone.
        const bool open = m_client.Connected();
        if (m_client.quitWithin(m_stopWaitMs)) {
            m_deletionsTookEffect = true;
            m_deletedCount = m_client.acceptedDeletions();
        } else if (open) {
            m_deletionsTookEffect = false;
            m_deletedCount = 0;
        }
        m_ui.setProgressPosition(0);
        m_ui.setStatus(m_deletedCount != 0 && m_deletionsTookEffect ? doneText(m_deletedCount)
                                                                    : QString());
    } catch (...) {
    }
}
