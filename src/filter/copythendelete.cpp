#include "copythendelete.h"

#include "pop3/pop3client.h"

namespace {

// A reply somewhat longer than the listed size (dot-stuffing, line ends) is still the message;
// a cut copy is the header block and 200 lines of at most 64 KiB.
qint64 fetchBound(CopyKeeper::Fetch fetch, qint64 size)
{
    if (fetch == CopyKeeper::Fetch::Whole)
        return size * 2 + 64 * 1024;
    return 16 * 1024 * 1024;
}

} // namespace

CopyThenDelete::CopyThenDelete(Pop3Client &client, CopyKeeper &keeper,
                               std::function<void(int)> deleted)
    : m_client(client), m_keeper(keeper), m_deleted(std::move(deleted))
{
}

void CopyThenDelete::remove(int number)
{
    m_client.DeleteMessage(number);
    if (m_deleted)
        m_deleted(number);
}

void CopyThenDelete::request(const KeptMessage &details, const QByteArray &header)
{
    if (!m_keeper.usable()) {
        m_keeper.copyFailed(details.number, m_keeper.problem());
        return;
    }
    if (!m_keeper.copies()) {
        KeptMessage row = details;
        row.message = header.startsWith('\n') ? header.mid(1) : header;
        m_keeper.keepLogOnly(row);
        if (m_keeper.staged() >= StagedBatch)
            commit();
        return;
    }
    const CopyKeeper::Fetch fetch = m_keeper.fetchFor(details.size);
    const quint64 ticket = m_client.FetchMessage(
        m_keeper.fetchCommand(details.number, details.size), fetchBound(fetch, details.size));
    m_pendingBytes += std::max<qint64>(0, details.size);
    m_pending.push_back({details, fetch, ticket});
    while (int(m_pending.size()) > InFlight ||
           (m_pending.size() > 1 && m_pendingBytes > BytesInFlight))
        settleOne();
}

void CopyThenDelete::settleAll()
{
    // The last fetches' round trip is also the one of the STAT before the DELEs.
    if (!m_pending.empty() || m_keeper.staged() > 0)
        m_client.QueueStepCheck();
    // The copies staged so far are synced while those replies travel. Not earlier (during the
    // scan) nor for each later one: syncs that run while copies are written slow the writing.
    m_keeper.startSyncs();
    while (!m_pending.empty())
        settleOne();
    commit();
}

void CopyThenDelete::commit()
{
    for (int number : m_keeper.commit())
        remove(number);
}

void CopyThenDelete::settleArrived()
{
    while (!m_pending.empty() && m_client.FetchArrived(m_pending.front().ticket))
        settleOne();
}

void CopyThenDelete::settleOne()
{
    Pending p = std::move(m_pending.front());
    m_pending.pop_front();
    m_pendingBytes -= std::max<qint64>(0, p.details.size);
    QByteArray body;
    QString reason;
    if (!m_client.FetchedMessage(p.ticket, &body, &reason))
        m_keeper.copyFailed(p.details.number, reason);
    else
        m_keeper.keepCopy(p.details, body, p.fetch);
    if (m_keeper.staged() >= StagedBatch)
        commit();
}
