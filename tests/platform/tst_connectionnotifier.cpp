#include "platform/connectionnotifier.h"
#include "platform/systemconnectionsource.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Plays back a list of views, one per read. A view is "a+ b-" (a connected, b there but not
// connected), "" (no connections) or "!" (the read fails). Past the end the last view stays.
class FakeSource : public ConnectionSource
{
public:
    explicit FakeSource(QStringList views) : m_views(std::move(views)) {}

    bool read(QList<ConnectionState> &out) override
    {
        const QString view = m_views.isEmpty() ? QString() : m_views.first();
        if (m_views.size() > 1)
            m_views.removeFirst();
        ++reads;
        if (view == QLatin1String("!"))
            return false;
        out.clear();
        const QStringList items = view.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &item : items)
            out.append({item.chopped(1), item.endsWith(QLatin1Char('+'))});
        return true;
    }

    int reads = 0;

private:
    QStringList m_views;
};

// Records the notifier's events as "+name" / "-name".
struct EventLog
{
    explicit EventLog(ConnectionNotifier &n)
    {
        QObject::connect(&n, &ConnectionNotifier::connected,
                         [this](const QString &name) { events << QLatin1Char('+') + name; });
        QObject::connect(&n, &ConnectionNotifier::disconnected,
                         [this](const QString &name) { events << QLatin1Char('-') + name; });
    }
    QStringList events;
};

int runIp(const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ip"), args);
    if (!p.waitForFinished(10000))
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The --probe mode: the system source inside whatever network namespace this process runs
// in, reporting each event as one line on stdout.
int runProbe(int intervalMs)
{
    ConnectionNotifier notifier;
    notifier.setPollInterval(intervalMs);
    auto say = [](const QString &line) {
        std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
    };
    QObject::connect(&notifier, &ConnectionNotifier::connected,
                     [&](const QString &name) { say(QLatin1Char('+') + name); });
    QObject::connect(&notifier, &ConnectionNotifier::disconnected,
                     [&](const QString &name) { say(QLatin1Char('-') + name); });
    notifier.start();
    say(QStringLiteral("ready"));
    // Never outlive a test that died without ending us.
    QTimer::singleShot(120000, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

const char kNetnsDir[] = "/run/netns";

// Whether `path` is a mount point, by the mount table (its fifth field, octal escapes aside:
// the paths checked here have no space).
bool isMountPoint(const QString &path)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QFile::encodeName(path);
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields.at(4) == wanted)
            return true;
    }
    return false;
}

// A network namespace of its own with the probe running inside it. "ip netns add" makes
// /run/netns a mount point of its own when it is none yet; the fixture takes that mount (and
// the folder, when it made it) away again once no namespace is left in it.
class NamespaceFixture
{
public:
    ~NamespaceFixture()
    {
        if (probe.state() != QProcess::NotRunning) {
            probe.kill();
            probe.waitForFinished(5000);
        }
        if (ns.isEmpty())
            return;
        runIp({QStringLiteral("netns"), QStringLiteral("del"), ns});
        const QString dir = QString::fromLatin1(kNetnsDir);
        if (m_netnsMounted || !isMountPoint(dir) ||
            !QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).isEmpty())
            return;
        // Not lazily: another namespace made meanwhile keeps the mount busy, and it stays.
        if (::umount(kNetnsDir) != 0)
            qWarning("umount %s: %s", kNetnsDir, std::strerror(errno));
        else if (!m_netnsDirExisted)
            QDir().rmdir(dir);
    }

    bool create(QString *why)
    {
        const QString name = QStringLiteral("quelltest-%1").arg(QCoreApplication::applicationPid());
        m_netnsDirExisted = QFileInfo::exists(QString::fromLatin1(kNetnsDir));
        m_netnsMounted = isMountPoint(QString::fromLatin1(kNetnsDir));
        QString out;
        if (runIp({QStringLiteral("netns"), QStringLiteral("add"), name}, &out) != 0) {
            *why = QStringLiteral("cannot create a network namespace: ") + out.trimmed();
            return false;
        }
        ns = name;
        return true;
    }

    // "ip -n NS <args>"; fails the test on error.
    bool ip(const QString &args)
    {
        QString out;
        const int rc = runIp(QStringList{QStringLiteral("-n"), ns} +
                                 args.split(QLatin1Char(' '), Qt::SkipEmptyParts),
                             &out);
        if (rc != 0)
            qWarning("ip -n %s %s: %s", qPrintable(ns), qPrintable(args), qPrintable(out));
        return rc == 0;
    }

    bool startProbe()
    {
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&probe, &QProcess::readyReadStandardOutput, [this] {
            while (probe.canReadLine())
                lines << QString::fromLocal8Bit(probe.readLine()).trimmed();
        });
        probe.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns,
                                           QCoreApplication::applicationFilePath(),
                                           QStringLiteral("--probe"), QStringLiteral("50")});
        return probe.waitForStarted(5000);
    }

    // Waits until `count` more events came after `seen`, then returns them (fewer on time-out).
    QStringList nextEvents(int count)
    {
        QDeadlineTimer deadline(5000);
        while (lines.size() < seen + count && !deadline.hasExpired())
            QTest::qWait(10);
        const QStringList got = lines.mid(seen, count);
        seen += int(got.size());
        return got;
    }

    QString ns;
    QProcess probe;
    QStringList lines;
    int seen = 0;

private:
    bool m_netnsDirExisted = true;
    bool m_netnsMounted = true;
};

} // namespace

class TestConnectionNotifier : public QObject
{
    Q_OBJECT
private slots:
    void pollSequences_data();
    void pollSequences();
    void timerPollsAtItsInterval();
    void restartTakesAFreshFirstView();
    void pollDuringDeliveryIsSkipped();
    void hostOnlyBridges_data();
    void hostOnlyBridges();
    void realInterfacesInANamespace();
};

void TestConnectionNotifier::pollSequences_data()
{
    QTest::addColumn<QStringList>("views"); // first view, then one per poll
    QTest::addColumn<QStringList>("events");

    QTest::newRow("up at the first view raises nothing")
        << QStringList{"a+", "a+", "a+"} << QStringList{};
    QTest::newRow("new and connected") << QStringList{"", "a+"} << QStringList{"+a"};
    QTest::newRow("state changes to connected") << QStringList{"a-", "a+"} << QStringList{"+a"};
    QTest::newRow("new but not connected") << QStringList{"", "a-"} << QStringList{};
    QTest::newRow("connected, then another state") << QStringList{"a+", "a-"} << QStringList{"-a"};
    QTest::newRow("connected, then gone") << QStringList{"a+", ""} << QStringList{"-a"};
    QTest::newRow("not connected, then gone") << QStringList{"a-", ""} << QStringList{};
    QTest::newRow("two up in one poll") << QStringList{"", "a+ b+"} << QStringList{"+a", "+b"};
    QTest::newRow("two down in one poll")
        << QStringList{"a+ b+ c-", "c-"} << QStringList{"-a", "-b"};
    QTest::newRow("idle one gone, another up") << QStringList{"b-", "a+"} << QStringList{"+a"};
    QTest::newRow("replaced in one poll: down first")
        << QStringList{"b+", "a+"} << QStringList{"-b", "+a"};
    QTest::newRow("one up, one down, one unchanged")
        << QStringList{"a+ b- c+", "a- b+ c+"} << QStringList{"-a", "+b"};
    QTest::newRow("flapping") << QStringList{"", "a+", "a-", "a+", ""}
                              << QStringList{"+a", "-a", "+a", "-a"};
    QTest::newRow("up at start, down, up again")
        << QStringList{"a+", "a+", "", "a+"} << QStringList{"-a", "+a"};
    QTest::newRow("failed read keeps the last view")
        << QStringList{"a+", "!", "a+"} << QStringList{};
    QTest::newRow("change across a failed read")
        << QStringList{"a+", "!", "!", ""} << QStringList{"-a"};
    QTest::newRow("failed first view: next read takes its place")
        << QStringList{"!", "a+", "a+ b+"} << QStringList{"+b"};
}

void TestConnectionNotifier::pollSequences()
{
    QFETCH(QStringList, views);
    QFETCH(QStringList, events);

    auto *source = new FakeSource(views);
    ConnectionNotifier notifier{std::unique_ptr<ConnectionSource>(source)};
    EventLog log(notifier);
    notifier.takeFirstView();
    for (int i = 1; i < views.size(); ++i)
        notifier.poll();
    QCOMPARE(source->reads, views.size());
    QCOMPARE(log.events, events);
}

void TestConnectionNotifier::timerPollsAtItsInterval()
{
    auto *source = new FakeSource({"", "", "a+"});
    ConnectionNotifier notifier{std::unique_ptr<ConnectionSource>(source)};
    QCOMPARE(notifier.pollInterval(), 1000);
    QVERIFY(!notifier.isEnabled());
    notifier.setPollInterval(5);
    EventLog log(notifier);
    notifier.start();
    QVERIFY(notifier.isEnabled());
    QCOMPARE(source->reads, 1); // the first view, at once
    QTRY_COMPARE(log.events, QStringList{"+a"});
    notifier.stop();
    const int reads = source->reads;
    QTest::qWait(30);
    QCOMPARE(source->reads, reads);
}

void TestConnectionNotifier::restartTakesAFreshFirstView()
{
    // Up before the restart: the fresh first view sees it, so no event follows.
    auto *source = new FakeSource({"", "a+", "a+"});
    ConnectionNotifier notifier{std::unique_ptr<ConnectionSource>(source)};
    notifier.setPollInterval(100000);
    EventLog log(notifier);
    notifier.start();
    notifier.stop();
    notifier.start();
    notifier.poll();
    QCOMPARE(source->reads, 3);
    QCOMPARE(log.events, QStringList{});
}

void TestConnectionNotifier::pollDuringDeliveryIsSkipped()
{
    // A listener that runs a nested loop (as a cleaning run does) must not see the same
    // change twice, nor events out of order.
    auto *source = new FakeSource({"", "a+", "a+ b+"});
    ConnectionNotifier notifier{std::unique_ptr<ConnectionSource>(source)};
    notifier.setPollInterval(2);
    EventLog log(notifier);
    int nested = 0;
    QObject::connect(&notifier, &ConnectionNotifier::connected, [&](const QString &) {
        if (nested++ == 0) {
            QEventLoop loop;
            QTimer::singleShot(40, &loop, &QEventLoop::quit);
            loop.exec();
            QCOMPARE(source->reads, 2); // polls were due, none ran
        }
    });
    notifier.start();
    QTRY_COMPARE(log.events, (QStringList{"+a", "+b"}));
}

void TestConnectionNotifier::hostOnlyBridges_data()
{
    // Each layout line: "<interface> <entry>..." with entries bridge, device, brif/<port>,
    // lower_<name>: the sysfs files that matter.
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hostOnly");

    const QStringList machine{
        "eth0 device",
        "eth1 device",
        "br0 bridge brif/eth0",
        "docker0 bridge brif/veth1 brif/veth2",
        "veth1",
        "veth2",
        "virbr0 bridge brif/vnet0",
        "vnet0",
        "bond0 lower_eth1",
        "br1 bridge brif/bond0",
        "vlan7 lower_eth0",
        "br2 bridge brif/vlan7",
        "br3 bridge",
        "br4 bridge brif/veth1 brif/eth1",
    };
    QTest::newRow("bridge over a physical port") << machine << "br0" << false;
    QTest::newRow("container bridge") << machine << "docker0" << true;
    QTest::newRow("virtual machine bridge") << machine << "virbr0" << true;
    QTest::newRow("bridge over a bond of hardware") << machine << "br1" << false;
    QTest::newRow("bridge over a VLAN of hardware") << machine << "br2" << false;
    QTest::newRow("bridge without ports") << machine << "br3" << true;
    QTest::newRow("mixed ports") << machine << "br4" << false;
    QTest::newRow("not a bridge") << machine << "eth0" << false;
    QTest::newRow("veth is not a bridge") << machine << "veth1" << false;
    QTest::newRow("unknown interface") << machine << "wg0" << false;
}

void TestConnectionNotifier::hostOnlyBridges()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, name);
    QFETCH(bool, hostOnly);

    QTemporaryDir sys;
    QVERIFY(sys.isValid());
    QDir root(sys.path());
    for (const QString &line : std::as_const(layout)) {
        const QStringList parts = line.split(QLatin1Char(' '));
        QVERIFY(root.mkpath(parts.first()));
        for (const QString &entry : parts.mid(1)) {
            const QString path = parts.first() + QLatin1Char('/') + entry;
            if (entry.startsWith(QLatin1String("lower_")))
                QVERIFY(QFile::link(root.filePath(entry.mid(6)), root.filePath(path)));
            else
                QVERIFY(root.mkpath(path));
        }
    }
    QCOMPARE(SystemConnectionSource::isHostOnlyBridge(name, sys.path()), hostOnly);
}

void TestConnectionNotifier::realInterfacesInANamespace()
{
    if (::geteuid() != 0)
        QSKIP("needs root to create a network namespace (ip netns add); run the tests as root "
              "to check the system source against real interfaces");
    NamespaceFixture f;
    QString why;
    if (!f.create(&why))
        QSKIP(qPrintable(why));

    // q0 is up with an address and carrier before the probe's first view: no event for it.
    if (!f.ip("link add q0 type veth peer name q1"))
        QSKIP("the kernel offers no veth interfaces");
    QVERIFY(f.ip("addr add 10.231.0.1/24 dev q0"));
    QVERIFY(f.ip("link set q0 up"));
    QVERIFY(f.ip("link set q1 up"));

    QVERIFY(f.startProbe());
    QCOMPARE(f.nextEvents(1), QStringList{"ready"});

    // Carrier lost and back, as when a cable is pulled (q1 carries no address: never an event).
    QVERIFY(f.ip("link set q1 down"));
    QCOMPARE(f.nextEvents(1), QStringList{"-q0"});
    QVERIFY(f.ip("link set q1 up"));
    QCOMPARE(f.nextEvents(1), QStringList{"+q0"});

    // Without a usable address the link reaches nothing.
    QVERIFY(f.ip("addr del 10.231.0.1/24 dev q0"));
    QCOMPARE(f.nextEvents(1), QStringList{"-q0"});
    QVERIFY(f.ip("addr add 10.231.0.1/24 dev q0"));
    QCOMPARE(f.nextEvents(1), QStringList{"+q0"});

    // Loopback, and a container-style bridge with an address and carrier over a virtual port,
    // raise nothing: the next event must be q0 going down.
    QVERIFY(f.ip("link set lo up"));
    QVERIFY(f.ip("link add qbr type bridge"));
    QVERIFY(f.ip("addr add 10.231.1.1/24 dev qbr"));
    QVERIFY(f.ip("link add q2 type veth peer name q3"));
    QVERIFY(f.ip("link set q2 master qbr"));
    QVERIFY(f.ip("link set qbr up"));
    QVERIFY(f.ip("link set q2 up"));
    QVERIFY(f.ip("link set q3 up"));
    QString out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (runIp({"-n", f.ns, "-o", "link", "show", "qbr"}, &out), out.contains("LOWER_UP")), 5000);
    QTest::qWait(300); // several polls see the bridge up
    QVERIFY(f.ip("link set q0 down"));
    QCOMPARE(f.nextEvents(1), QStringList{"-q0"});

    // Two connections coming up at the same instant: one event each.
    QVERIFY(f.ip("link add q4 type veth peer name q5"));
    QVERIFY(f.ip("addr add 10.231.2.1/24 dev q4"));
    QVERIFY(f.ip("addr add 10.231.2.2/24 dev q5"));
    QVERIFY(f.ip("link set q4 up"));
    QTest::qWait(200); // q4 is up but has no carrier until its peer comes up
    QVERIFY(f.ip("link set q5 up"));
    QStringList both = f.nextEvents(2);
    both.sort();
    QCOMPARE(both, (QStringList{"+q4", "+q5"}));

    // Gone altogether: deleting one end removes both.
    QVERIFY(f.ip("link del q4"));
    both = f.nextEvents(2);
    both.sort();
    QCOMPARE(both, (QStringList{"-q4", "-q5"}));
    QCOMPARE(f.lines.mid(f.seen), QStringList{});
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 2 && qstrcmp(argv[1], "--probe") == 0)
        return runProbe(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1000);
    TestConnectionNotifier test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_connectionnotifier.moc"
