#pragma once

#include "deleted/copykeeper.h"

#include <QByteArray>

#include "pop3/pop3session.h"

#include <deque>
#include <functional>

class Pop3Session;

// A DELE only after its copy: every flow that deletes on a Pop3Session hands its deletions here.
// With copies on, the fetch (RETR, or TOP n 200 over the whole-message limit) goes out at once,
// in the pipeline with the commands already on their way; the DELE follows once the copy is on
// disk and its row committed. A message whose copy cannot be made (fetch refused, disk full, the
// store unusable) is kept and counted by the keeper. With copies off the row alone is written
// before the DELE. A message whose copy an earlier session kept, and whose deletion there did
// not take effect (CopyKeeper::settle), is not fetched again: that copy and row stand. Fetches in
// flight are bounded by the bytes their listed sizes add up to.
//
// Operations throw like the session's when the connection ends.
class CopyThenDelete
{
public:
    CopyThenDelete(Pop3Session &session, CopyKeeper &keeper, std::function<void(int)> deleted);

    // Message details.number is to be deleted. header: what the run already read of it (the
    // header block, for a row without copy); may be empty.
    // Waits only when the fetches in flight pass their bounds; then done (or failed).
    // whole: the message already read whole (a server without TOP), as the RETR reply's body;
    // it is the copy, fetched no second time.
    void request(const KeptMessage &details, const QByteArray &header,
                 const Pop3Session::Done &done, const Pop3Session::Failure &failed,
                 const QByteArray &whole = {});
    // Waits for every fetch still due, makes the copies durable and sends their DELEs.
    void settleAll(const Pop3Session::Done &done, const Pop3Session::Failure &failed);
    // Stages the copies whose replies have come in, without waiting: after each header, so the
    // fetch replies do not pile up.
    void settleArrived();
    // Makes the staged copies durable and sends their DELEs (also before Stop's QUIT).
    void commit();

    // Copies staged before a commit is forced: bounds the work lost to a crash, not memory.
    static constexpr int StagedBatch = 256;

    static constexpr int InFlight = 4096;
    static constexpr qint64 BytesInFlight = 16 * 1024 * 1024;

private:
    struct Pending
    {
        KeptMessage details;
        CopyKeeper::Fetch fetch;
        quint64 ticket;
        QByteArray header; // what the decision read: the copy must be that message
    };
    // Settles the oldest fetches while more() holds: at once those whose reply is in, one wait
    // for each that is still on its way.
    void settleWhile(const std::function<bool()> &more, const Pop3Session::Done &done,
                     const Pop3Session::Failure &failed);
    void stage(const Pending &p, const Pop3Session::Fetched &fetched);
    void remove(int number);

    Pop3Session &m_client;
    CopyKeeper &m_keeper;
    std::function<void(int)> m_deleted;
    std::deque<Pending> m_pending;
    qint64 m_pendingBytes = 0;
};
