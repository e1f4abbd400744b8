/*
 * Runs a private Dovecot POP3 server as a child process and works out the bytes it should send
 * back for a given message. All of its files live in one temporary directory, which prepareDir()
 * creates on the first addUser() or start(). start() makes the certificate if there is none yet,
 * then for each attempt picks ports, writes the config that names them, launches the server and
 * waits for its greeting. When the tests run as root, files are handed to an unprivileged account,
 * because the child switches to that account before it becomes Dovecot. Mail goes in and comes out
 * through the maildir on disk, not through the server. The static helpers at the end bring a raw
 * message to its stored form first and derive replies and sizes from that.
 */
#include "dovecotfixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

// Looked up in the constructor when running as root; prepareDir() refuses to go on if the account
// does not exist.
const char *const kRootRunUser = "quellmail-test";

// A file that cannot be opened reads as empty, so logTail() works before there is a log.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Two ports nobody listens on right now. Another process may still take one before Dovecot
// binds it; start() retries with new ports then.
bool pickFreePorts(quint16 *a, quint16 *b)
{
    // Both sockets listen at the same time, so the system cannot give the same port twice. They
    // close on return, which frees the ports for Dovecot.
    QTcpServer s1, s2;
    if (!s1.listen(QHostAddress::LocalHost, 0) || !s2.listen(QHostAddress::LocalHost, 0))
        return false;
    *a = s1.serverPort();
    *b = s2.serverPort();
    return true;
}

// The temp base must be reachable by the unprivileged server user when we run as root.
bool traversableByOthers(const QString &dir)
{
#ifdef Q_OS_UNIX
    // Climbs from the directory to "/" and wants the execute bit for others on each step: for
    // /home/me/tmp it checks that folder, /home/me, /home and / itself. A single private parent,
    // such as a home folder with mode 0700, makes the answer false, and prepareDir() then falls
    // back to /tmp.
    QString path = QDir(dir).absolutePath();
    while (true) {
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (path == QLatin1String("/"))
            return true;
        path = QFileInfo(path).path();
    }
#else
    Q_UNUSED(dir);
    return true;
#endif
}

// Expects LF line ends only: a CR LF in the input would come out as CR CR LF, so wireSize() passes
// the text through storedForm() first.
QByteArray crlfLines(const QByteArray &lfText)
{
    QByteArray out;
    // The reserve guesses one line end per 32 bytes; with shorter lines the array simply grows.
    out.reserve(lfText.size() + lfText.size() / 32 + 8);
    for (char c : lfText) {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    return out;
}

// Splits the stored form into lines without their LF; a last line without LF counts too.
QList<QByteArray> storedLines(const QByteArray &stored)
{
    // Splitting "a\n\n" gives "a", "" and "". The last piece only marks the end of the text and is
    // dropped, which leaves "a" and one real empty line. An empty message ends up with no lines at
    // all.
    QList<QByteArray> lines = stored.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Doubles a leading dot, so a line "." goes out as ".." and cannot be taken for the line that ends
// the reply. Each line gets CR LF, even a last one that had no line end; the final "." is left to
// the caller.
QByteArray dotStuffed(const QList<QByteArray> &lines)
{
    QByteArray out;
    for (const QByteArray &line : lines) {
        if (line.startsWith('.'))
            out += '.';
        out += line;
        out += "\r\n";
    }
    return out;
}

} // namespace

DovecotFixture::DovecotFixture() : DovecotFixture(Options()) {}

DovecotFixture::DovecotFixture(const Options &options) : m_options(options)
{
#ifdef Q_OS_UNIX
    // Decides once which account the server runs as. A missing test account cannot be reported
    // from here, so m_runUid stays -1 and prepareDir() turns that into an error.
    if (::geteuid() == 0) {
        m_dropPrivileges = true;
        m_runUser = QString::fromLatin1(kRootRunUser);
        if (const passwd *pw = ::getpwnam(kRootRunUser)) {
            m_runUid = int(pw->pw_uid);
            m_runGid = int(pw->pw_gid);
        }
    } else {
        m_runUid = int(::getuid());
        m_runGid = int(::getgid());
        if (const passwd *pw = ::getpwuid(::getuid()))
            m_runUser = QString::fromLocal8Bit(pw->pw_name);
    }
    // The config needs the group by name, while the child process needs it by number, so both are
    // kept.
    if (m_runGid >= 0) {
        if (const group *gr = ::getgrgid(gid_t(m_runGid)))
            m_runGroup = QString::fromLocal8Bit(gr->gr_name);
    }
#endif
}

// The server has to be gone before the members are destroyed, because destroying m_dir deletes the
// directory it works in.
DovecotFixture::~DovecotFixture()
{
    stop();
}

QString DovecotFixture::dovecotBinary()
{
    // Searches these folders instead of PATH, which often lacks the sbin folders for ordinary
    // users.
    return QStandardPaths::findExecutable(
        QStringLiteral("dovecot"),
        {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
}

// Does nothing unless the tests run as root. A failed change of owner is only a warning here; the
// server would then fail later on the file it cannot read.
void DovecotFixture::handOver(const QString &path) const
{
#ifdef Q_OS_UNIX
    if (m_dropPrivileges && m_runUid >= 0) {
        if (::chown(QFile::encodeName(path).constData(), uid_t(m_runUid), gid_t(m_runGid)) != 0)
            qWarning("DovecotFixture: cannot hand %s to the server user", qPrintable(path));
    }
#else
    Q_UNUSED(path);
#endif
}

// Succeeds for a directory that exists already. Only the last folder of the path gets the owner
// and the 0700 mode; parents that mkpath() creates on the way do not, so callers create parents
// first.
bool DovecotFixture::makeOwnedDir(const QString &path) const
{
    if (!QDir().mkpath(path))
        return false;
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    handOver(path);
    return true;
}

// Replaces the file if it exists. The owner is set on the temporary file, so the file already
// belongs to the server user when it appears under its final name.
bool DovecotFixture::writeOwned(const QString &path, const QByteArray &data, QString *error) const
{
    // Written beside and renamed, so the server never reads half a file.
    const QString temp = path + QStringLiteral(".part");
    QFile f(temp);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(temp, f.errorString());
        return false;
    }
    f.close();
    handOver(temp);
    // QFile::rename() refuses to overwrite, so an older file has to go first.
    QFile::remove(path);
    if (!QFile::rename(temp, path)) {
        if (error)
            *error = QStringLiteral("cannot rename %1 to %2").arg(temp, path);
        return false;
    }
    return true;
}

// Called by both addUser() and start(), whichever comes first, which is why users can be added
// before the server runs.
bool DovecotFixture::prepareDir(QString *error)
{
    // A second call must keep the directory, since it holds the mail, the certificate and the
    // password files.
    if (m_dir)
        return true;
    if (m_dropPrivileges && m_runUid < 0) {
        if (error)
            *error = QStringLiteral("running as root, but the user \"%1\" that runs the test "
                                    "server does not exist: run scripts/install-deps.sh")
                         .arg(m_runUser);
        return false;
    }
    QString base = QDir::tempPath();
    if (m_dropPrivileges && !traversableByOthers(base))
        base = QStringLiteral("/tmp");
    // Short names: Dovecot's unix sockets live below base_dir and have a path length limit.
    auto dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/quelldc-XXXXXX"));
    if (!dir->isValid()) {
        if (error)
            *error = QStringLiteral("cannot create a temporary directory in %1").arg(base);
        return false;
    }
    m_dir = std::move(dir);
    handOver(m_dir->path());
    for (const char *sub : {"run", "state", "mail", "home"}) {
        if (!makeOwnedDir(m_dir->filePath(QString::fromLatin1(sub)))) {
            if (error)
                *error = QStringLiteral("cannot create %1").arg(m_dir->filePath(sub));
            return false;
        }
    }
    // Dovecot wants its base_dir world-readable (its sockets carry their own permissions).
    QFile::setPermissions(m_dir->filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                              QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                              QFile::ExeOther);
    // No users yet is fine: this still creates the passwd.d folder that the config points to.
    return writePasswd(error);
}

// The path is an empty string until prepareDir() has made the directory; the same goes for home(),
// logPath() and certificatePath(). The "mail/" plus user layout must match mail_location in
// writeConfig().
QString DovecotFixture::maildir(const QString &user) const
{
    return m_dir ? m_dir->filePath(QStringLiteral("mail/") + user) : QString();
}

QString DovecotFixture::home(const QString &user) const
{
    return m_dir ? m_dir->filePath(QStringLiteral("home/") + user) : QString();
}

QString DovecotFixture::logPath() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("dovecot.log")) : QString();
}

QString DovecotFixture::certificatePath() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("cert.pem")) : QString();
}

QSslCertificate DovecotFixture::certificate() const
{
    // Before start() has made the certificate the list is empty, and a null certificate is
    // returned.
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(certificatePath());
    return certs.isEmpty() ? QSslCertificate() : certs.first();
}

QByteArray DovecotFixture::certificateSha256() const
{
    const QSslCertificate cert = certificate();
    // Empty, not the hash of nothing, when there is no certificate, so a test can tell the two
    // apart.
    return cert.isNull() ? QByteArray() : cert.digest(QCryptographicHash::Sha256);
}

QByteArray DovecotFixture::certificateSha256Hex() const
{
    return certificateSha256().toHex();
}

// A log that ends in a line feed splits into one extra empty piece, which counts as a line. With
// 40 lines there are 41 pieces, and asking for 30 keeps the last 29 lines and that empty end.
QByteArray DovecotFixture::logTail(int lines) const
{
    const QByteArray log = readAll(logPath());
    QList<QByteArray> all = log.split('\n');
    if (all.size() > lines)
        all = all.mid(all.size() - lines);
    return all.join('\n');
}

// One password file per user: Dovecot looks at a passwd-file again at most once a second, so a
// user added to one shared file right after a login would be unknown for up to a second. A new
// user's own file has never been seen, so it is read at that user's first login.
bool DovecotFixture::writePasswd(QString *error)
{
    const QString dir = m_dir->filePath(QStringLiteral("passwd.d"));
    if (!makeOwnedDir(dir)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    // Rewrites the files of all known users, not just the new one. The file name is the user name,
    // as the "passwd.d/%u" in the config expects.
    for (const auto &u : std::as_const(m_users)) {
        // User "bob" with password "pw" gives "bob:pw::::::". The six fields after the password
        // stay empty, because uid, gid and home come from the static userdb in writeConfig().
        const QByteArray line = u.first.toUtf8() + ':' + u.second.toUtf8() + "::::::\n";
        if (!writeOwned(dir + QLatin1Char('/') + u.first, line, error))
            return false;
    }
    return true;
}

bool DovecotFixture::addUser(const QString &user, const QString &password)
{
    // A colon or line break would break the password file's syntax. The slash is refused for names
    // only, since the name also becomes a file and a folder; a password may contain one.
    const auto bad = [](const QString &s) {
        return s.contains(QLatin1Char(':')) || s.contains(QLatin1Char('\n')) ||
               s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('/'));
    };
    if (user.isEmpty() || bad(user) || password.contains(QLatin1Char(':')) ||
        password.contains(QLatin1Char('\n')) || password.contains(QLatin1Char('\r')))
        return false;
    QString error;
    if (!prepareDir(&error)) {
        qWarning("DovecotFixture: %s", qPrintable(error));
        return false;
    }
    // Adding a known user again changes the password and keeps the mail already stored.
    auto it = std::find_if(m_users.begin(), m_users.end(),
                           [&](const QPair<QString, QString> &u) { return u.first == user; });
    if (it != m_users.end())
        it->second = password;
    else
        m_users.append({user, password});
    const QString md = maildir(user);
    // The empty entry comes first so that the maildir itself gets the right owner and mode, before
    // its subfolders are made inside it.
    for (const char *sub : {"", "/new", "/cur", "/tmp"}) {
        if (!makeOwnedDir(md + QString::fromLatin1(sub)))
            return false;
    }
    makeOwnedDir(m_dir->filePath(QStringLiteral("home/") + user));
    if (!writePasswd(&error)) {
        qWarning("DovecotFixture: %s", qPrintable(error));
        return false;
    }
    return true;
}

bool DovecotFixture::addMessage(const QString &user, const QByteArray &rawMessage)
{
    // The m_dir test has to come first: without a directory maildir() is empty, and the check
    // would look at "/new" in the file system root.
    if (!m_dir || !QFileInfo(maildir(user) + QStringLiteral("/new")).isDir())
        return false;
    // Maildir names: the leading time orders the messages as added, so message numbers are
    // predictable.
    ++m_messageCounter;
    // The first message is named 1700000001.M000001P<pid>.quellfixture, the second
    // 1700000002.M000002P<pid>.quellfixture. One counter serves all users of the fixture, so no
    // name repeats. The times are made up and do not tell when a message was added.
    const QString name = QStringLiteral("%1.M%2P%3.quellfixture")
                             .arg(1700000000 + m_messageCounter)
                             .arg(m_messageCounter, 6, 10, QLatin1Char('0'))
                             .arg(QCoreApplication::applicationPid());
    // Maildir delivery: the message is written completely in tmp/ and then moved to new/, so a
    // login in between never finds half a message.
    const QString tmpPath = maildir(user) + QStringLiteral("/tmp/") + name;
    QString error;
    if (!writeOwned(tmpPath, storedForm(rawMessage), &error)) {
        qWarning("DovecotFixture: %s", qPrintable(error));
        return false;
    }
    return QFile::rename(tmpPath, maildir(user) + QStringLiteral("/new/") + name);
}

QList<QByteArray> DovecotFixture::messages(const QString &user) const
{
    // A server that moves a message to cur/ may add ":2," and flags to its name. Sorting by the
    // part before the colon keeps the order of addMessage() across both folders; for example, a
    // message read first and now in cur/ still comes before a later one in new/.
    QList<QPair<QString, QString>> files; // base name (before ':'), path
    for (const char *sub : {"/new", "/cur"}) {
        QDir d(maildir(user) + QString::fromLatin1(sub));
        const QStringList names = d.entryList(QDir::Files);
        for (const QString &n : names)
            files.append({n.section(QLatin1Char(':'), 0, 0), d.filePath(n)});
    }
    std::sort(files.begin(), files.end());
    QList<QByteArray> out;
    for (const auto &f : std::as_const(files))
        out.append(readAll(f.second));
    return out;
}

// Needs m_dir, so prepareDir() has to run first. The key has no passphrase (-nodes), because
// nobody is there to type one when the server starts.
bool DovecotFixture::makeCertificate(QString *error)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        if (error)
            *error = QStringLiteral("openssl not found: run scripts/install-deps.sh");
        return false;
    }
    const QString key = m_dir->filePath(QStringLiteral("key.pem"));
    const QString cert = certificatePath();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                      QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                      QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                      QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                      QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                      QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                      QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")});
    // Also false when openssl could not be started at all. A crash is checked apart from the exit
    // code, which means nothing in that case.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("openssl could not make the test certificate: %1")
                         .arg(QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    // openssl ran as the current user, possibly root, while the server reads both files as its own
    // account.
    handOver(key);
    handOver(cert);
    return true;
}

// Call it after pickFreePorts(): the text contains m_port and m_tlsPort, so each new attempt needs
// a new file.
bool DovecotFixture::writeConfig(QString *error)
{
    const QByteArray d = QFile::encodeName(m_dir->path());
    const QByteArray user = m_runUser.toLocal8Bit();
    QByteArray conf;
    conf += "# Generated by the test fixture: one unprivileged POP3 server on loopback.\n";
    conf += "base_dir = " + d + "/run\n";
    conf += "state_dir = " + d + "/state\n";
    conf += "log_path = " + d + "/dovecot.log\n";
    conf += "protocols = pop3\n";
    conf += "listen = 127.0.0.1\n";
    conf += "ssl = yes\n";
    // The "<" tells Dovecot to take the value from the named file; without it the path itself
    // would be read as the certificate.
    conf += "ssl_cert = <" + d + "/cert.pem\n";
    conf += "ssl_key = <" + d + "/key.pem\n";
    // Lets a client send its password on the plain port without STLS first.
    conf += "disable_plaintext_auth = no\n";
    const bool oauth = !m_options.oauth2IntrospectionUrl.isEmpty();
    conf +=
        oauth ? "auth_mechanisms = plain login xoauth2 oauthbearer\n" : "auth_mechanisms = plain\n";
    conf += "auth_verbose = yes\n";
    conf += "default_internal_user = " + user + "\n";
    conf += "default_internal_group = " + m_runGroup.toLocal8Bit() + "\n";
    conf += "default_login_user = " + user + "\n";
    // Dovecot's default lower limits for uid and gid can shut out a system account, so they are
    // lowered; root, with 0, stays excluded.
    conf += "first_valid_uid = 1\n";
    conf += "first_valid_gid = 1\n";
    conf += "mail_location = maildir:" + d + "/mail/%u\n";
    // The unique id is the message's UID followed by the mailbox's UIDVALIDITY, eight hex digits
    // each: UID 10 starts with 0000000A, and the whole id has 16 characters.
    conf += "pop3_uidl_format = %08Xu%08Xv\n";
    // With tokens the password database takes passwords only, so a bad token is never also
    // tried as a password.
    conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + d +
            "/passwd.d/%u\n" + (oauth ? "  mechanisms = plain login\n" : "") + "}\n";
    if (oauth) {
        conf += "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + d +
                "/oauth2.conf.ext\n}\n";
        // Without it Dovecot delays every AUTH after a refused one (0, 4, 8, then 15 s).
        conf += "auth_failure_delay = 0\n";
    }
    // All mail users share the one account the server runs as, which is also the owner of the
    // files that addUser() and addMessage() write.
    conf += "userdb {\n  driver = static\n  args = uid=" + QByteArray::number(m_runUid) +
            " gid=" + QByteArray::number(m_runGid) + " home=" + d + "/home/%u\n}\n";
    // Without root there is no chroot.
    conf += "service pop3-login {\n  chroot =\n";
    conf += "  inet_listener pop3 {\n    port = " + QByteArray::number(m_port) + "\n  }\n";
    conf += "  inet_listener pop3s {\n    port = " + QByteArray::number(m_tlsPort) +
            "\n    ssl = yes\n  }\n}\n";
    // With tokens, mode 0 turns off the socket through which Dovecot keeps its penalty per client
    // address. All tests connect from the same address, so one refused login would otherwise slow
    // down the next.
    conf += oauth ? "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n"
                    "    mode = 0\n  }\n}\n"
                  : "service anvil {\n  chroot =\n}\n";
    conf += "service imap-login {\n  chroot =\n}\n";
    conf += "service submission-login {\n  chroot =\n}\n";
    conf += "service pop3 {\n  process_limit = 100\n}\n";
    if (!m_options.extraConfig.isEmpty())
        conf += m_options.extraConfig + "\n";
    if (oauth) {
        // username_attribute: Dovecot looks for "email" by default, and answers a token without
        // one "[SYS/TEMP] Temporary authentication failure".
        const QByteArray args = "introspection_mode = post\n"
                                "introspection_url = " +
                                m_options.oauth2IntrospectionUrl +
                                "\n"
                                "username_attribute = username\n"
                                "active_attribute = active\n"
                                "active_value = true\n"
                                "force_introspection = yes\n";
        // Written before dovecot.conf, which refers to it by name.
        if (!writeOwned(m_dir->filePath(QStringLiteral("oauth2.conf.ext")), args, error))
            return false;
    }
    return writeOwned(m_dir->filePath(QStringLiteral("dovecot.conf")), conf, error);
}

// Tries to connect again and again until the server answers "+OK", ends, or the time is up. The
// limit is checked only between tries, so the wait can run a little over it.
bool DovecotFixture::waitForGreeting(QString *error)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < m_options.startTimeoutMs) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, m_port);
        if (s.waitForConnected(500)) {
            QByteArray greeting;
            // The greeting may arrive in pieces, so this reads until the first line feed or until
            // nothing comes for two seconds.
            while (!greeting.contains('\n') && s.waitForReadyRead(2000))
                greeting += s.readAll();
            if (greeting.startsWith("+OK")) {
                s.write("QUIT\r\n");
                s.waitForBytesWritten(500);
                s.disconnectFromHost();
                return true;
            }
        }
        // Also notices a server that gave up (bad config, port taken).
        if (m_process->state() == QProcess::NotRunning || m_process->waitForFinished(25)) {
            if (error)
                *error = QStringLiteral("Dovecot ended at start (exit code %1)")
                             .arg(m_process->exitCode());
            return false;
        }
    }
    if (error)
        *error = QStringLiteral("Dovecot did not greet on 127.0.0.1:%1 within %2 ms")
                     .arg(m_port)
                     .arg(m_options.startTimeoutMs);
    return false;
}

bool DovecotFixture::start(QString *error)
{
    QString why;
    // Adds whatever the server printed and logged to the reason. It works at any stage: before
    // there is a process or a log, those parts are left out.
    const auto fail = [&](const QString &reason) {
        if (error) {
            *error = reason;
            const QByteArray tail = logTail();
            if (m_process)
                *error += QStringLiteral("\nserver output:\n") +
                          QString::fromLocal8Bit(m_process->readAll());
            if (!tail.isEmpty())
                *error += QStringLiteral("\nlog tail (%1):\n%2")
                              .arg(logPath(), QString::fromLocal8Bit(tail));
        }
        return false;
    };
    // A running server is left alone, with its ports and config unchanged.
    if (isRunning())
        return true;
    const QString binary = m_options.binary.isEmpty() ? dovecotBinary() : m_options.binary;
    if (binary.isEmpty() || !QFileInfo(binary).isExecutable())
        return fail(QStringLiteral("Dovecot (%1) not found: install dovecot-pop3d "
                                   "(scripts/install-deps.sh)")
                        .arg(binary.isEmpty() ? QStringLiteral("/usr/sbin/dovecot") : binary));
    if (!prepareDir(&why))
        return fail(why);
    // Made once per directory, so the fingerprint stays the same when a test stops the server and
    // starts it again.
    if (!QFileInfo::exists(certificatePath()) && !makeCertificate(&why))
        return fail(why);

    // Each start() picks new ports, even after a stop(), so ask for port() and tlsPort() only once
    // it has returned true. Another attempt follows only when a port turned out to be taken; other
    // failures end the loop at once.
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (!pickFreePorts(&m_port, &m_tlsPort))
            return fail(QStringLiteral("no free loopback port"));
        if (!writeConfig(&why))
            return fail(why);
        // The check for "in use" below reads this log. A line left from the attempt before would
        // make an unrelated failure look like a taken port.
        QFile::remove(logPath());

        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_UNIX
        // Plain copies for the child, so the function that runs there after the fork does not have
        // to reach into the fixture.
        const bool drop = m_dropPrivileges;
        const uid_t uid = uid_t(m_runUid);
        const gid_t gid = gid_t(m_runGid);
        m_process->setChildProcessModifier([drop, uid, gid]() {
            // Between fork and exec: async-signal-safe calls only.
            // Its own process group, so stop() reaches every Dovecot process at once.
            ::setpgid(0, 0);
            if (drop) {
                // The order matters: once the uid is given up, the process may no longer change
                // its groups. If a step fails the child exits, so Dovecot is not started with
                // root's rights.
                if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                    ::_exit(126);
            }
#ifdef Q_OS_LINUX
            // Set after the uid change, which clears it: a crashed test leaves no server behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
        });
#endif
        // -F keeps Dovecot in the foreground. Otherwise it would detach, and m_process would
        // report an end while the server went on running.
        m_process->start(binary, {QStringLiteral("-F"), QStringLiteral("-c"),
                                  m_dir->filePath(QStringLiteral("dovecot.conf"))});
        if (!m_process->waitForStarted(10000))
            return fail(
                QStringLiteral("cannot start %1: %2").arg(binary, m_process->errorString()));
        if (waitForGreeting(&why))
            return true;
        // Taken now, because stop() destroys m_process and any output still unread with it.
        const QByteArray output = m_process->readAll();
        // The message about a taken port may be in the output or in the log, depending on how far
        // Dovecot got, so both are searched.
        const bool portTaken = output.contains("in use") || logTail().contains("in use");
        if (!portTaken) {
            stop();
            // Does not use fail(), which would look for the output in the process that stop() has
            // just removed. The log is still on disk and can be read again.
            if (error) {
                *error = why + QStringLiteral("\nserver output:\n") +
                         QString::fromLocal8Bit(output) + QStringLiteral("\nlog tail:\n") +
                         QString::fromLocal8Bit(logTail());
            }
            return false;
        }
        stop(); // someone took a port meanwhile: try new ones
    }
    return fail(QStringLiteral("no free pair of loopback ports after several attempts"));
}

bool DovecotFixture::isRunning() const
{
    // A process that is still starting counts as running.
    return m_process && m_process->state() != QProcess::NotRunning;
}

// The directory stays, so mail, log and certificate can still be read afterwards and start() can
// use them again.
void DovecotFixture::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
#ifdef Q_OS_UNIX
        // The whole group at once: the master alone takes a second to wind its children down.
        const qint64 pid = m_process->processId();
        // With a pid of 0 the call would become kill(0), which signals the caller's own process
        // group and so the test itself.
        if (pid > 0)
            ::kill(-pid_t(pid), SIGTERM);
#else
        m_process->terminate();
#endif
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    m_process.reset();
}

// Only CR LF pairs change; a lone CR stays: "a\r\nb\rc" becomes "a\nb\rc".
QByteArray DovecotFixture::storedForm(const QByteArray &rawMessage)
{
    QByteArray out = rawMessage;
    out.replace("\r\n", "\n");
    return out;
}

// Stops at the first empty line and then adds one itself, so the result ends the same way with or
// without a body: "A: 1\n\nbody" gives "A: 1\r\n\r\n". Dots are not doubled here, unlike in
// topReply().
QByteArray DovecotFixture::headerOf(const QByteArray &rawMessage)
{
    const QList<QByteArray> lines = storedLines(storedForm(rawMessage));
    QByteArray out;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            break;
        out += line + "\r\n";
    }
    return out + "\r\n";
}

QByteArray DovecotFixture::topReply(const QByteArray &rawMessage, int lines)
{
    const QList<QByteArray> all = storedLines(storedForm(rawMessage));
    // The index of the empty line is also the number of header lines. With two header lines and
    // lines = 1, mid(0, 2 + 1 + 1) takes both headers, the empty line and one body line. A
    // negative count is treated as 0, and asking for more lines than there are returns the whole
    // message.
    int blank = int(all.indexOf(QByteArray()));
    QList<QByteArray> picked;
    // Without an empty line the whole message is header, and the missing separator is added.
    if (blank < 0) {
        picked = all;
        picked.append(QByteArray());
    } else {
        picked = all.mid(0, blank + 1 + std::max(0, lines));
    }
    return dotStuffed(picked) + ".\r\n";
}

QByteArray DovecotFixture::retrReply(const QByteArray &rawMessage)
{
    return dotStuffed(storedLines(storedForm(rawMessage))) + ".\r\n";
}

// Counts each LF as two bytes: "a\nb\n" has 4 bytes stored and 6 here. Doubled dots and the final
// "." are not part of the size, and a last line without a line end gets none, so this can be less
// than the length of retrReply().
qint64 DovecotFixture::wireSize(const QByteArray &rawMessage)
{
    return crlfLines(storedForm(rawMessage)).size();
}
