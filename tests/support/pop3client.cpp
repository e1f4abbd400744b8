/*
 * Turns the callback-style operations of a Pop3Session into calls that return when the work is
 * done. Operations that must wait hand their done and failed callbacks to the blocking helpers,
 * wrapped in synced(), which copies the session's failed flag and message count into Failed and
 * MsgCount on return and on exception alike. Other calls forward straight to the session, and just
 * a few of them refresh those two fields. Host is read in Connect() alone, the login fields in
 * Connect() and Login(), so a later change to them waits for the next such call.
 */
#include "pop3client.h"

#include "blockingwait.h"

Pop3Client::Pop3Client(QObject *parent) : QObject(parent), m_session(new Pop3Session(this)) {}

// The session is borrowed: it must outlive this object, and whatever is set through this object
// changes it for its other users too.
Pop3Client::Pop3Client(Pop3Session &session, QObject *parent) : QObject(parent), m_session(&session)
{
}

Pop3Client::~Pop3Client() = default;

// Failed and MsgCount are plain copies, so they go stale when a shared session is driven from
// elsewhere, and a value written to them by a caller is lost at the next sync.
void Pop3Client::sync()
{
    Failed = m_session->failed();
    MsgCount = m_session->messageCount();
}

namespace {

// Runs one operation of the session and takes over its failed flag and count, whatever way it
// ends.
template <typename Sync, typename Body> auto synced(Sync sync, Body body) -> decltype(body())
{
    struct AtEnd
    {
        Sync &sync;
        // Runs during stack unwinding as well, so sync() must not throw here: an exception leaving
        // a destructor ends the program.
        ~AtEnd() { sync(); }
    } atEnd{sync};
    // The result is built before atEnd is destroyed, so the copied fields show the state after the
    // operation. The same line serves a body that returns void.
    return body();
}

} // namespace

void Pop3Client::Connect()
{
    // Starting from the session's own account keeps its other settings; a fresh MailAccount would
    // drop them.
    MailAccount account = m_session->account(); // the trust given through setTrust
    account.setHost(Host);
    account.user = UserId;
    m_session->setAccount(account);
    m_session->setPassword(Passwd);
    m_session->setAccessToken(AccessToken, SaslMechanism);
    synced([this] { sync(); },
           [this] {
               waitBlockingDone([this](auto done, auto failed) { m_session->open(done, failed); });
           });
}

bool Pop3Client::Login()
{
    // Credentials are handed over again, so a UserId, Passwd or AccessToken changed after
    // Connect() still counts. Host is left alone, as the connection already exists.
    MailAccount account = m_session->account();
    account.user = UserId;
    m_session->setAccount(account);
    m_session->setPassword(Passwd);
    m_session->setAccessToken(AccessToken, SaslMechanism);
    return synced([this] { sync(); },
                  [this] {
                      return waitBlocking<bool>(
                          [this](auto done, auto failed) { m_session->login(done, failed); });
                  });
}

int Pop3Client::CountNewMessages()
{
    return synced([this] { sync(); },
                  [this] {
                      return waitBlocking<int>([this](auto done, auto failed) {
                          m_session->countNewMessages(done, failed);
                      });
                  });
}

QByteArray Pop3Client::RetrieveHeader(int n)
{
    return synced([this] { sync(); },
                  [this, n] {
                      return waitBlocking<QByteArray>([this, n](auto done, auto failed) {
                          m_session->retrieveHeader(n, done, failed);
                      });
                  });
}

QString Pop3Client::headerProblem() const
{
    return m_session->headerProblem();
}

// Does not wait here, so a reply that comes in later shows in MsgCount only after another call
// that syncs.
void Pop3Client::DeleteMessage(int n)
{
    m_session->deleteMessage(n);
    sync();
}

int Pop3Client::acceptedDeletions() const
{
    return m_session->acceptedDeletions();
}

QList<int> Pop3Client::acceptedDeletionNumbers() const
{
    return m_session->acceptedDeletionNumbers();
}

QList<QPair<int, QString>> Pop3Client::refusedDeletions() const
{
    return m_session->refusedDeletions();
}

void Pop3Client::Quit()
{
    // The bool result is dropped; a caller of Quit() learns of a refusal from Failed.
    quitWithin(-1);
}

bool Pop3Client::quitWithin(int milliseconds)
{
    return synced([this] { sync(); },
                  [this, milliseconds] {
                      // The session's quitWithin() takes no failure callback, so the outcome
                      // arrives as the bool given to done.
                      return waitBlocking<bool>([this, milliseconds](auto done, auto) {
                          m_session->quitWithin(milliseconds, done);
                      });
                  });
}

void Pop3Client::Abort()
{
    m_session->abort();
    sync();
}

bool Pop3Client::Connected() const
{
    return m_session->connected();
}

QMap<int, qint64> Pop3Client::ListSizes()
{
    return synced([this] { sync(); },
                  [this] {
                      return waitBlocking<QMap<int, qint64>>(
                          [this](auto done, auto failed) { m_session->listSizes(done, failed); });
                  });
}

QMap<int, QByteArray> Pop3Client::UniqueIds()
{
    return synced([this] { sync(); },
                  [this] {
                      return waitBlocking<QMap<int, QByteArray>>(
                          [this](auto done, auto failed) { m_session->uniqueIds(done, failed); });
                  });
}

// Both pointers must be non-null. They are written only after the wait has returned, so an
// exception leaves the caller's maps as they were.
void Pop3Client::ListSizesAndIds(QMap<int, qint64> *sizes, QMap<int, QByteArray> *ids)
{
    const Pop3Session::Listing listing =
        synced([this] { sync(); },
               [this] {
                   return waitBlocking<Pop3Session::Listing>([this](auto done, auto failed) {
                       m_session->listSizesAndIds(done, failed);
                   });
               });
    *sizes = listing.sizes;
    *ids = listing.ids;
}

bool Pop3Client::listingsInStep() const
{
    return m_session->listingsInStep();
}

void Pop3Client::skipHeaders(std::vector<bool> skip)
{
    m_session->skipHeaders(std::move(skip));
}

void Pop3Client::QueueSizesAndIds()
{
    m_session->queueSizesAndIds();
}

// The returned ticket is what ties a later FetchedMessage() to this command, so keep it with the
// message number when several fetches are under way.
quint64 Pop3Client::FetchMessage(const QByteArray &command, qint64 maxBodyBytes)
{
    return m_session->fetchMessage(command, maxBodyBytes);
}

bool Pop3Client::FetchedMessage(quint64 ticket, QByteArray *body, QString *reason)
{
    const Pop3Session::Fetched fetched = synced(
        [this] { sync(); },
        [this, ticket] {
            return waitBlocking<Pop3Session::Fetched>([this, ticket](auto done, auto failed) {
                m_session->fetchedMessage(ticket, done, failed);
            });
        });
    // A refusal is an ordinary result, not an exception. Only one output is written: *body keeps
    // its old content here, and *reason keeps its own on success, so go by the return value.
    if (!fetched.ok) {
        *reason = fetched.reason;
        return false;
    }
    *body = fetched.body;
    return true;
}

bool Pop3Client::FetchArrived(quint64 ticket) const
{
    return m_session->fetchArrived(ticket);
}

void Pop3Client::QueueStepCheck()
{
    m_session->queueStepCheck();
}

// Call before Connect(), which carries this setting over with the session's account.
void Pop3Client::setTrust(const TlsTrust &trust)
{
    m_session->setTrust(trust);
}

void Pop3Client::setTimeout(int milliseconds)
{
    m_session->setTimeout(milliseconds);
}

void Pop3Client::setPipeliningAllowed(bool allowed)
{
    m_session->setPipeliningAllowed(allowed);
}

void Pop3Client::setReadAheadWindow(int commands)
{
    m_session->setReadAheadWindow(commands);
}

// Read from the session at the time of the call, so unlike Failed it needs no sync() to be
// current.
Pop3Error Pop3Client::lastError() const
{
    return m_session->lastError();
}

bool Pop3Client::pipelining() const
{
    return m_session->pipelining();
}

bool Pop3Client::encrypted() const
{
    return m_session->encrypted();
}

int Pop3Client::loginDelaySeconds() const
{
    return m_session->loginDelaySeconds();
}
