/*
 * Runs reads, writes and deletes in the desktop's keyring as asynchronous jobs and brings each
 * result back to whoever asked. start() enters a job in m_pending, and the entry stays until the
 * job itself finishes, even when the timer has answered the caller before that. Its timedOut flag
 * and context pointer then decide whether jobFinished() hands the result to done or to late. The
 * SecretKeeping functions at the end put simpler callbacks on top of this.
 */
#include "oauth/secretstore.h"

#include <QTimer>

#include <qt6keychain/keychain.h>

namespace {

// A QtKeychain job, a child of this object, so that it lives exactly as long as the call.
class KeychainJob : public SecretJob
{
public:
    KeychainJob(Kind kind, const QString &service, const QString &key, const QByteArray &secret)
        : m_kind(kind)
    {
        switch (kind) {
        case Kind::Read:
            m_job = new QKeychain::ReadPasswordJob(service, this);
            break;
        case Kind::Write: {
            auto *write = new QKeychain::WritePasswordJob(service, this);
            write->setBinaryData(secret);
            m_job = write;
            break;
        }
        case Kind::Delete:
            m_job = new QKeychain::DeletePasswordJob(service, this);
            break;
        }
        // A QtKeychain job deletes itself once finished unless told otherwise; m_job has to stay
        // valid until this object, its parent, goes.
        m_job->setAutoDelete(false);
        m_job->setKey(key);
        connect(m_job, &QKeychain::Job::finished, this, [this] {
            const QKeychain::Error error = m_job->error();
            outcome = error == QKeychain::NoError         ? Outcome::Done
                      : error == QKeychain::EntryNotFound ? Outcome::NotFound
                                                          : Outcome::Failed;
            why = m_job->errorString();
            // Only a Read holds a ReadPasswordJob, so the kind is checked before the cast.
            if (m_kind == Kind::Read && outcome == Outcome::Done)
                this->data = static_cast<QKeychain::ReadPasswordJob *>(m_job)->binaryData();
            // Comes last: resultOf() copies the fields set above.
            emit finished();
        });
    }
    void start() override { m_job->start(); }

private:
    Kind m_kind;
    QKeychain::Job *m_job = nullptr;
};

SecretStore::Result resultOf(const SecretJob *job)
{
    return {job->outcome, job->why, job->data};
}

} // namespace

SecretStore &SecretStore::instance()
{
    static SecretStore *store = new SecretStore; // lives to the end; jobs may outlast main()
    return *store;
}

SecretStore::SecretStore() = default;

void SecretStore::setTimeout(int milliseconds)
{
    // Counts for jobs started from now on; a timer already running keeps its limit.
    m_timeoutMs = milliseconds;
}

int SecretStore::timeout() const
{
    return m_timeoutMs;
}

void SecretStore::setJobFactory(JobFactory factory)
{
    m_factory = std::move(factory);
}

int SecretStore::pendingJobs() const
{
    return int(m_pending.size());
}

SecretJob *SecretStore::createJob(SecretJob::Kind kind, const QString &service, const QString &key,
                                  const QByteArray &data)
{
    if (m_factory) {
        if (SecretJob *job = m_factory(kind, service, key, data))
            return job;
    }
    return new KeychainJob(kind, service, key, data);
}

void SecretStore::start(SecretJob::Kind kind, const QString &service, const QString &key,
                        const QByteArray &data, QObject *context, Callback done, Callback late)
{
    SecretJob *job = createJob(kind, service, key, data);
    job->setParent(this);
    Pending p;
    p.context = context;
    // A null QPointer alone cannot tell a caller that gave no context from one whose context was
    // destroyed.
    p.hasContext = context != nullptr;
    p.done = std::move(done);
    p.late = std::move(late);
    m_pending.insert(job, p);
    // Queued: a job that answers at once still answers after start() returned.
    connect(
        job, &SecretJob::finished, this, [this, job] { jobFinished(job); }, Qt::QueuedConnection);
    auto *timer = new QTimer(job);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this, job] { jobTimedOut(job); });
    timer->start(m_timeoutMs);
    job->start();
}

void SecretStore::jobTimedOut(SecretJob *job)
{
    auto it = m_pending.find(job);
    // A finished job waits for its deletion with the timer still running, so the timer can fire
    // when the entry is already gone.
    if (it == m_pending.end() || it->timedOut)
        return;
    // The entry is kept, so that jobFinished() still finds the late handler and pendingJobs()
    // still counts the job.
    it->timedOut = true;
    Callback done = std::move(it->done);
    const bool gone = it->hasContext && !it->context;
    if (done && !gone) {
        Result r;
        r.outcome = SecretJob::Outcome::TimedOut;
        r.why = QStringLiteral("the Secret Service did not answer");
        done(r);
    }
}

void SecretStore::jobFinished(SecretJob *job)
{
    auto it = m_pending.find(job);
    if (it == m_pending.end())
        return;
    // Taken out of the table before a callback runs, because a callback may start another job and
    // so change m_pending.
    const Pending p = std::move(*it);
    m_pending.erase(it);
    const Result r = resultOf(job);
    job->deleteLater();
    // A caller gone before the answer did not take it: a write it started is undone by late
    // as after a time-out, unless the settings name the keyring by then.
    const bool taken = !p.timedOut && !(p.hasContext && !p.context);
    // With a limit of 15000 ms, an answer after 20 seconds finds timedOut set: done was told
    // TimedOut at 15 seconds, and this result goes to late.
    if (taken) {
        if (p.done)
            p.done(r);
    } else if (p.late) {
        p.late(r);
    }
}

namespace SecretKeeping {

using Kind = SecretJob::Kind;

namespace {

SecretStore::Callback undoLateWrite(const QString &service, const QString &key,
                                    const std::function<bool()> &keyringIsThePlace)
{
    // Only a write that succeeded is undone. Without a keyringIsThePlace function the late copy is
    // removed in any case.
    return [service, key, keyringIsThePlace](const SecretStore::Result &late) {
        if (late.ok() && !(keyringIsThePlace && keyringIsThePlace()))
            removeLater(service, key);
    };
}

} // namespace

void write(const QString &service, const QString &key, const QByteArray &secret,
           const std::function<bool()> &keyringIsThePlace, QObject *context,
           const std::function<void(bool ok, const QString &why)> &done)
{
    SecretStore::instance().start(
        Kind::Write, service, key, secret, context,
        [done](const SecretStore::Result &r) { done(r.ok(), r.why); },
        undoLateWrite(service, key, keyringIsThePlace));
}

void read(const QString &service, const QString &key, QObject *context,
          const SecretStore::Callback &done)
{
    // No late handler: a secret that arrives after the time-out is dropped.
    SecretStore::instance().start(Kind::Read, service, key, {}, context, done);
}

void remove(const QString &service, const QString &key, QObject *context,
            const std::function<void(bool ok)> &done)
{
    SecretStore::instance().start(Kind::Delete, service, key, {}, context,
                                  [done](const SecretStore::Result &r) {
                                      // A time-out reports false, though the deletion may still
                                      // succeed afterwards.
                                      done(r.ok() || r.outcome == SecretJob::Outcome::NotFound);
                                  });
}

void removeLater(const QString &service, const QString &key)
{
    // With no context, done or late handler the result goes nowhere, a failure included.
    SecretStore::instance().start(Kind::Delete, service, key, {}, nullptr, {});
}

} // namespace SecretKeeping
