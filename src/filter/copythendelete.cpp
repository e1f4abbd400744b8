#include "copythendelete.h"

#include "pop3/pop3session.h"

#include <memory>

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

CopyThenDelete::CopyThenDelete(Pop3Session &client, CopyKeeper &keeper,
                               std::function<void(int)> deleted)
    : m_client(client), m_keeper(keeper), m_deleted(std::move(deleted))
{
}

void CopyThenDelete::remove(int number)
{
    m_client.deleteMessage(number);
    if (m_deleted)
        m_deleted(number);
}

void CopyThenDelete::request(const KeptMessage &details, const QByteArray &header,
                             const Pop3Session::Done &done, const Pop3Session::Failure &failed,
                             const QByteArray &whole)
{
    bool fetching = false;
    std::exception_ptr failure;
    try {
        m_keeper.beginOnce();
        if (!m_keeper.usable()) {
            m_keeper.copyFailed(details.number, m_keeper.problem());
        } else if (whole.isEmpty() && m_keeper.reuseCopy(details, header)) {
            // Its copy (or row) of a session whose deletion did not take effect stands.
            if (m_keeper.staged() >= StagedBatch)
                commit();
        } else if (!m_keeper.copies()) {
            KeptMessage row = details;
            row.message = header.startsWith('\n') ? header.mid(1) : header;
            m_keeper.keepLogOnly(row);
            if (m_keeper.staged() >= StagedBatch)
                commit();
        } else if (!whole.isEmpty()) {
            m_keeper.keepCopy(details, whole, CopyKeeper::Fetch::Whole, header);
            if (m_keeper.staged() >= StagedBatch)
                commit();
        } else {
            const CopyKeeper::Fetch fetch = m_keeper.fetchFor(details.size);
            const quint64 ticket =
                m_client.fetchMessage(m_keeper.fetchCommand(details.number, details.size),
                                      fetchBound(fetch, details.size));
            m_pendingBytes += std::max<qint64>(0, details.size);
            m_pending.push_back({details, fetch, ticket, header});
            fetching = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        failed(failure);
        return;
    }
    if (!fetching) {
        done();
        return;
    }
    settleWhile(
        [this] {
            return int(m_pending.size()) > InFlight ||
                   (m_pending.size() > 1 && m_pendingBytes > BytesInFlight);
        },
        done, failed);
}

void CopyThenDelete::settleAll(const Pop3Session::Done &done, const Pop3Session::Failure &failed)
{
    std::exception_ptr failure;
    try {
        // The last fetches' round trip is also the one of the STAT before the DELEs.
        if (!m_pending.empty() || m_keeper.staged() > 0)
            m_client.queueStepCheck();
        // The copies staged so far are synced while those replies travel. Not earlier (during
        // the scan) nor for each later one: syncs that run while copies are written slow the
        // writing.
        m_keeper.startSyncs();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        failed(failure);
        return;
    }
    settleWhile([this] { return !m_pending.empty(); },
                [this, done, failed] {
                    std::exception_ptr e;
                    try {
                        commit();
                    } catch (...) {
                        e = std::current_exception();
                    }
                    if (e)
                        failed(e);
                    else
                        done();
                },
                failed);
}

void CopyThenDelete::commit()
{
    for (int number : m_keeper.commit())
        remove(number);
}

void CopyThenDelete::settleArrived()
{
    // Their replies are in: each is taken without waiting.
    while (!m_pending.empty() && m_client.fetchArrived(m_pending.front().ticket)) {
        const Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        m_pendingBytes -= std::max<qint64>(0, p.details.size);
        stage(p, m_client.takeFetched(p.ticket));
    }
}

void CopyThenDelete::settleWhile(const std::function<bool()> &more, const Pop3Session::Done &done,
                                 const Pop3Session::Failure &failed)
{
    std::exception_ptr failure;
    bool waitFirst = false;
    try {
        // The replies already in are taken at once, in order; a wait only for one on its way.
        while (more()) {
            if (!m_client.fetchArrived(m_pending.front().ticket)) {
                waitFirst = true;
                break;
            }
            const Pending p = std::move(m_pending.front());
            m_pending.pop_front();
            m_pendingBytes -= std::max<qint64>(0, p.details.size);
            stage(p, m_client.takeFetched(p.ticket));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        failed(failure);
        return;
    }
    if (!waitFirst) {
        done();
        return;
    }
    // Taken off before the wait: a Stop meanwhile settles only the copies behind it.
    const auto p = std::make_shared<Pending>(std::move(m_pending.front()));
    m_pending.pop_front();
    m_pendingBytes -= std::max<qint64>(0, p->details.size);
    m_client.fetchedMessage(
        p->ticket,
        [this, p, more, done, failed](const Pop3Session::Fetched &fetched) {
            std::exception_ptr e;
            try {
                stage(*p, fetched);
            } catch (...) {
                e = std::current_exception();
            }
            if (e) {
                failed(e);
                return;
            }
            settleWhile(more, done, failed);
        },
        failed);
}

void CopyThenDelete::stage(const Pending &p, const Pop3Session::Fetched &fetched)
{
    if (!fetched.ok)
        m_keeper.copyFailed(p.details.number, fetched.reason);
    else
        m_keeper.keepCopy(p.details, fetched.body, p.fetch, p.header);
    if (m_keeper.staged() >= StagedBatch)
        commit();
}
