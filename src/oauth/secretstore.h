#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

// One call to the desktop's secret store (the Secret Service, through QtKeychain), or a test's
// stand-in for one. It finishes once, whenever the store answers: a keyring daemon that D-Bus
// starts on demand may first ask the user for a new keyring password, and answer minutes later.
class SecretJob : public QObject
{
    Q_OBJECT
public:
    enum class Kind
    {
        Read,
        Write,
        Delete,
    };
    enum class Outcome
    {
        Done,
        NotFound,
        Failed,
        TimedOut, // only as told to a caller; a job itself never ends so
    };

    using QObject::QObject;
    virtual void start() = 0;

    Outcome outcome = Outcome::Failed;
    QString why;     // the store's words on a failure
    QByteArray data; // what a read found

signals:
    void finished();
};

// The secret store's calls, each a job this object owns from its start to its end. A caller
// gets its answer through a callback when the job finishes, or a time-out when it takes too
// long; the job then goes on, and its late answer goes to the caller's late handler (which
// applies or undoes what the job did, to match what the caller did in the meantime). Nothing
// a job needs lives on a caller's stack.
class SecretStore : public QObject
{
    Q_OBJECT
public:
    struct Result
    {
        SecretJob::Outcome outcome = SecretJob::Outcome::Failed;
        QString why;
        QByteArray data;

        bool ok() const { return outcome == SecretJob::Outcome::Done; }
    };
    using Callback = std::function<void(const Result &)>;
    using JobFactory = std::function<SecretJob *(SecretJob::Kind kind, const QString &service,
                                                 const QString &key, const QByteArray &data)>;

    // A Secret Service that D-Bus starts on demand answers within a second or two; one that
    // never answers must not hold up a session.
    static constexpr int kDefaultTimeoutMs = 15000;

    static SecretStore &instance();

    // Starts a job. done follows exactly once, later (never inside this call): with the job's
    // result, or with Outcome::TimedOut. After a time-out the job's own result goes to late,
    // when given. context: done is dropped once it is destroyed, and the result goes to late
    // instead; late always runs (it keeps the stores consistent, so it captures values only).
    void start(SecretJob::Kind kind, const QString &service, const QString &key,
               const QByteArray &data, QObject *context, Callback done, Callback late = {});
    // Jobs started and not yet finished (also those whose caller timed out).
    int pendingJobs() const;

    // For tests: the time limit, and jobs that are not QtKeychain's (a factory returning null
    // restores the real ones).
    void setTimeout(int milliseconds);
    int timeout() const;
    void setJobFactory(JobFactory factory);

private:
    SecretStore();

    struct Pending
    {
        QPointer<QObject> context;
        bool hasContext = false;
        Callback done;
        Callback late;
        bool timedOut = false;
    };
    SecretJob *createJob(SecretJob::Kind kind, const QString &service, const QString &key,
                         const QByteArray &data);
    void jobFinished(SecretJob *job);
    void jobTimedOut(SecretJob *job);

    QHash<SecretJob *, Pending> m_pending;
    JobFactory m_factory;
    int m_timeoutMs = kDefaultTimeoutMs;
};

// The calls the stores of secrets make. The jobs are SecretStore's: a late answer never meets a
// caller that is gone. The calls answer through `done` from the event loop, never inside the
// call, and drop it once `context` is destroyed.
namespace SecretKeeping {

// keyringIsThePlace: asked when a write that timed out lands after all; unless it says the
// keyring is where the secret is kept by then, the late copy is removed again.
void write(const QString &service, const QString &key, const QByteArray &secret,
           const std::function<bool()> &keyringIsThePlace, QObject *context,
           const std::function<void(bool ok, const QString &why)> &done);
void read(const QString &service, const QString &key, QObject *context,
          const SecretStore::Callback &done);
// ok: the entry is gone afterwards, also when there was none.
void remove(const QString &service, const QString &key, QObject *context,
            const std::function<void(bool ok)> &done);

// Removes the entry when the store answers, not waiting: where the keyring is not the place
// the settings name, a copy might still be there (a late write from an earlier run).
void removeLater(const QString &service, const QString &key);

} // namespace SecretKeeping
