#include "copykeeper.h"

#include "messagetext.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

CopyKeeper::CopyKeeper(const QString &flow, const DeletedAccount &account,
                       const BinSettings &settings, bool copies, DeletedStore *store)
    : m_flow(flow), m_account(account), m_settings(settings), m_copies(copies), m_store(store)
{
    // A store passed in must outlive the keeper, whose destructor may still discard staged files
    // through it.
    if (!m_store) {
        m_ownStore = std::make_unique<DeletedStore>();
        m_store = m_ownStore.get();
    }
}

CopyKeeper::~CopyKeeper()
{
    // Dropped without finish(): the session's end is unknown, the rows stay pending; staged
    // copies had no DELE and no row.
    if (!m_staged.isEmpty())
        m_store->discardStaged(m_staged);
}

bool CopyKeeper::openStore()
{
    if (m_store->isOpen())
        return true;
    QString error;
    if (!m_store->open(&error)) {
        m_problem = error;
        return false;
    }
    // A store opened for the first time in this program: the retention of its start.
    applyRetention();
    // Said once, by whoever opened the store that rebuilt them.
    m_notice = m_store->recoveredNotice();
    return true;
}

bool CopyKeeper::begin()
{
    m_begun = true;
    if (!openStore())
        return false;
    QString error;
    m_run = m_store->beginRun(&error);
    if (m_run == 0) {
        m_problem = error;
        return false;
    }
    return true;
}

CopyKeeper::Fetch CopyKeeper::fetchFor(qint64 size) const
{
    // A size the server did not tell could be anything: the cut copy is bounded.
    return size >= 0 && size <= m_settings.wholeLimitBytes() ? Fetch::Whole : Fetch::Cut;
}

QByteArray CopyKeeper::fetchCommand(int number, qint64 size) const
{
    // With a limit of 2048 KB, message 7 of 2097152 bytes gives "RETR 7", and one byte more gives
    // "TOP 7 200".
    return fetchFor(size) == Fetch::Whole
               ? "RETR " + QByteArray::number(number)
               : "TOP " + QByteArray::number(number) + ' ' + QByteArray::number(CutLines);
}

bool CopyKeeper::keepCopy(const KeptMessage &details, const QByteArray &replyBody, Fetch fetched,
                          const QByteArray &judgedHeader)
{
    if (!usable()) {
        count(m_problem);
        return false;
    }
    KeptMessage m = details;
    m.message = MessageText::fromReplyBody(replyBody);
    m.cut = fetched == Fetch::Cut;
    if (!sameMessage(m.message, fetched, details.size, judgedHeader)) {
        count(QStringLiteral("the server sent a different message for %1").arg(details.number));
        return false;
    }
    QString error;
    DeletedStore::StagedCopy staged;
    if (!m_store->stage(m_flow, m_account, m, true, &staged, &error)) {
        count(error);
        return false;
    }
    m_staged.append(staged);
    return true;
}

bool CopyKeeper::sameMessage(const QByteArray &message, Fetch fetched, qint64 listedSize,
                             const QByteArray &judgedHeader)
{
    if (!judgedHeader.isEmpty() &&
        MessageText::headerFields(message) !=
            MessageText::headerFields(MessageText::fromReplyBody(judgedHeader)))
        return false;
    if (fetched != Fetch::Whole || listedSize < 0)
        return true;
    // LIST counts CR LF line ends (a server reading its files may count LF only, or its
    // stuffing dots); the last line may lack its end.
    qint64 lines = 0;
    qint64 dots = 0;
    qint64 crs = 0;
    for (qsizetype i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\n')
            ++lines;
        else if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
            ++crs;
        if (c == '.' && (i == 0 || message[i - 1] == '\n'))
            ++dots;
    }
    const qint64 bare = message.size() - crs;
    return listedSize >= bare - 2 && listedSize <= bare + lines + dots + 2;
}

void CopyKeeper::copyFailed(int /*number*/, const QString &reason)
{
    count(reason);
}

bool CopyKeeper::keepLogOnly(const KeptMessage &details)
{
    if (!usable()) {
        count(m_problem);
        return false;
    }
    QString error;
    DeletedStore::StagedCopy staged;
    if (!m_store->stage(m_flow, m_account, details, false, &staged, &error)) {
        count(error);
        return false;
    }
    m_staged.append(staged);
    return true;
}

void CopyKeeper::startSyncs()
{
    if (usable())
        m_store->startSyncs(&m_staged);
}

bool CopyKeeper::hasUnsettled()
{
    // A mailbox never logged has nothing to settle: no index is made for the question.
    if (!m_store->isOpen() && !QFileInfo::exists(m_store->indexPath()))
        return false;
    return openStore() && !earlierUnsettled().isEmpty();
}

QList<DeletedRow> CopyKeeper::earlierUnsettled() const
{
    // This session's own rows wait for its QUIT, not for a listing: a message it marked is
    // no longer listed, yet not deleted.
    QList<DeletedRow> rows = m_store->unsettledRows(m_account.host, m_account.user);
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [this](const DeletedRow &r) { return m_run != 0 && r.run == m_run; }),
               rows.end());
    return rows;
}

CopyKeeper::Settled CopyKeeper::settle(const QList<QByteArray> &ids, Ids kind)
{
    Settled settled;
    if (!hasUnsettled())
        return settled;
    QSet<QByteArray> listed;
    for (const QByteArray &id : ids)
        listed.insert(id);
    QList<qint64> deleted;
    QList<qint64> kept;
    QList<qint64> unknown;
    for (const DeletedRow &row : earlierUnsettled()) {
        if (row.uidl.isEmpty() || kind == Ids::None) {
            if (row.outcome != DeletedRow::Outcome::Unknown)
                unknown.append(row.id);
            ++settled.unknown;
        } else if (kind == Ids::Listed && listed.contains(row.uidl)) {
            kept.append(row.id);
            m_reusable.insert(row.uidl, row);
        } else {
            deleted.append(row.id);
        }
    }
    QString error;
    if (m_store->setOutcome(deleted, DeletedRow::Outcome::Deleted, &error))
        settled.deleted = int(deleted.size());
    if (m_store->setOutcome(kept, DeletedRow::Outcome::Kept, &error))
        settled.kept = int(kept.size());
    else
        m_reusable.clear();
    m_store->setOutcome(unknown, DeletedRow::Outcome::Unknown, &error);
    return settled;
}

bool CopyKeeper::reuseCopy(const KeptMessage &details, const QByteArray &judgedHeader)
{
    if (details.uidl.isEmpty() || !usable())
        return false;
    const auto it = m_reusable.constFind(details.uidl);
    if (it == m_reusable.cend())
        return false;
    const DeletedRow &row = *it;
    if (m_copies) {
        // The copy must still be the message judged now: whole, and its header the one read.
        QByteArray bytes;
        if (m_store->checkCopy(row, &bytes, nullptr) != DeletedStore::CopyCheck::Whole ||
            !sameMessage(bytes, row.copy == DeletedRow::Copy::Whole ? Fetch::Whole : Fetch::Cut,
                         details.size, judgedHeader))
            return false;
    }
    m_reclaims.append({row.id, details.number});
    m_reusable.erase(it);
    return true;
}

QList<int> CopyKeeper::commit()
{
    QList<int> numbers;
    // Rows reused: their copies are on disk since their first session.
    for (const Reclaim &r : std::exchange(m_reclaims, {})) {
        QString error;
        if (!m_store->reclaim(r.id, m_run, r.number, &error)) {
            count(error);
            continue;
        }
        m_ids.append(r.id);
        m_numbers.append(r.number);
        numbers.append(r.number);
    }
    if (m_staged.isEmpty())
        return numbers;
    const QList<DeletedStore::StagedCopy> batch = std::exchange(m_staged, {});
    QString error;
    const QList<qint64> ids = m_store->commitStaged(m_run, batch, &error);
    if (ids.isEmpty()) {
        for (qsizetype i = 0; i < batch.size(); ++i)
            count(error);
        return numbers;
    }
    for (qsizetype i = 0; i < batch.size(); ++i) {
        // Left out to make room for the index: kept, as a copy that could not be made.
        if (ids[i] == 0) {
            count(error);
            continue;
        }
        m_ids.append(ids[i]);
        m_numbers.append(batch[i].details.number);
        numbers.append(batch[i].details.number);
    }
    return numbers;
}

void CopyKeeper::finish(DeletedRow::Outcome outcome, const QSet<int> &refused)
{
    if (m_finished || !usable())
        return;
    m_finished = true;
    // Staged but never committed: no DELE went out for them, nothing names their files. Rows
    // not reclaimed stay as settled ("kept").
    m_store->discardStaged(std::exchange(m_staged, {}));
    m_reclaims.clear();
    QList<qint64> asked;
    QList<qint64> kept;
    for (qsizetype i = 0; i < m_ids.size(); ++i)
        (outcome != DeletedRow::Outcome::Kept && !refused.contains(m_numbers[i]) ? asked : kept)
            .append(m_ids[i]);
    QString error;
    m_store->setOutcome(asked, outcome, &error);
    m_store->setOutcome(kept, DeletedRow::Outcome::Kept, &error);
    applyRetention();
}

void CopyKeeper::applyRetention()
{
    QString error;
    m_store->applyRetention(m_settings.retention(), QDateTime::currentDateTimeUtc(), &error);
}

void CopyKeeper::count(const QString &reason)
{
    ++m_keptCount;
    // One cause, said once with its count, however many files it stopped.
    if (DeletedStore::isDiskFull(reason)) {
        if (m_fullCount++ == 0)
            m_reasons.append(QString());
        return;
    }
    // Each file's own name would make every reason another one: the copies are named by their
    // folder, so one cause is said once.
    QString said = reason;
    said.replace(QRegularExpression(QRegularExpression::escape(m_store->folder()) +
                                    QStringLiteral("/(tmp|new)/[^: ]+")),
                 QStringLiteral("a copy in ") + m_store->folder());
    if (!m_reasons.contains(said))
        m_reasons.append(said);
}

QStringList CopyKeeper::keptReasons() const
{
    QStringList reasons = m_reasons;
    for (QString &r : reasons)
        if (r.isEmpty())
            r = QStringLiteral("the disk holding the deleted messages is full: %1 kept")
                    .arg(m_fullCount);
    return reasons;
}

QString CopyKeeper::keptReport() const
{
    QStringList lines;
    if (!m_notice.isEmpty())
        lines << m_notice;
    if (m_keptCount != 0)
        lines << QString::number(m_keptCount) +
                     QStringLiteral(" msgs kept: no copy could be made (") +
                     keptReasons().join(QStringLiteral("; ")) + QStringLiteral(")");
    return lines.join(QLatin1Char('\n'));
}
