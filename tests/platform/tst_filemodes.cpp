// Every folder the program makes is 0700 and every file 0600, whatever the umask: the settings
// (enciphered passwords), the deleted-messages store (copies of mail and their index), the
// judged-message memory, the position file, the lists, the learned score's model. Real files in a
// temporary XDG home, made under umask 000.
#include "accountsteps.h"
#include "deleted/deletedstore.h"
#include "files/durablefile.h"
#include "filter/judgedmemory.h"
#include "filter/spammerlist.h"
#include "learn/learnedscore.h"
#include "platform/positionfile.h"
#include "rules/rules.h"
#include "settings/accounts.h"
#include "settings/store.h"
#include "storefixture.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QPoint>
#include <QTest>

#include <sys/stat.h>

namespace {

// The umask for a scope, restored on every path out of it.
class Umask
{
public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t m_old;
};

int modeOf(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

} // namespace

class TestFileModes : public QObject
{
    Q_OBJECT
private slots:
    void everythingIsPrivateWhateverTheUmask();
};

void TestFileModes::everythingIsPrivateWhateverTheUmask()
{
    StoreFixture store;
    const QString home = store.configHome();
    // Folders the program makes from the top: a configuration folder that is not there yet.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/config")));
    {
        Umask open(0);
        // The settings, an account and its judged-message memory.
        saveAccountNow(QStringLiteral("Home"),
                       AccountData{QStringLiteral("pop.example"), QStringLiteral("ann"),
                                   QStringLiteral("s3cret")},
                       QStringLiteral("00000000"));
        QString error;
        QVERIFY2(JudgedMemory::save(Accounts::judgedFilePath(QStringLiteral("Home")),
                                    QStringLiteral("pop.example"), QStringLiteral("ann"), "v1",
                                    {{"id1", 1}}, &error),
                 qPrintable(error));
        QVERIFY(PositionFile(PositionFile::defaultPath()).write(QPoint(10, 20)));

        // The deleted-messages store, with a copy and its index.
        DeletedStore deleted(DeletedStore::defaultFolder());
        QVERIFY2(deleted.open(&error), qPrintable(error));
        const qint64 run = deleted.beginRun(&error);
        QVERIFY2(run != 0, qPrintable(error));
        KeptMessage m;
        m.why = QStringLiteral("entry \"spam.example\"");
        m.entry = "spam.example";
        m.number = 1;
        m.message = "From: <a@spam.example>\r\nSubject: Cheap\r\n\r\nBuy.\r\n";
        QVERIFY2(deleted.keep(run, DeletionFlow::CliClean, {}, m, &error) != 0, qPrintable(error));

        // The learned score's model.
        LearnedModel model;
        model.learn(1, {7, 8}, true);
        QVERIFY2(LearnedScore::saveFile(LearnedScore::defaultPath(), model, &error),
                 qPrintable(error));

        // The list and the rules in a work folder the program makes.
        const QString work = home + QStringLiteral("/work/Mail");
        QVERIFY2(DurableFile::makeFolder(work, &error), qPrintable(error));
        QVERIFY2(
            SpammerList::writeFile(work + QStringLiteral("/Spamers.txt"), {"spam.example"}, &error),
            qPrintable(error));
        QVERIFY2(RulesFile::write(work + QStringLiteral("/Rules.txt"),
                                  {QStringLiteral("delete if subject contains \"Cheap\"")}, &error),
                 qPrintable(error));
    }

    QStringList seen;
    QStringList wrong;
    QDirIterator it(home, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const int wanted = info.isDir() ? 0700 : 0600;
        const int mode = modeOf(path);
        seen << QDir(home).relativeFilePath(path);
        if (mode != wanted)
            wrong << QStringLiteral("%1: %2").arg(QDir(home).relativeFilePath(path),
                                                  QString::number(mode, 8));
    }
    // What the walk must have met, so it cannot pass by finding nothing.
    for (const char *expected :
         {"config", "config/Quellmail/quellmail-settings.ini", "config/Quellmail/quellmail.ini",
          "config/Quellmail/Judged", "data/Quellmail/Deleted/index.sqlite",
          "data/Quellmail/Deleted/new", "data/Quellmail/Learned.dat", "work/Mail/Rules.txt",
          "work/Mail/Spamers.txt"})
        QVERIFY2(seen.contains(QLatin1String(expected)), expected);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(", "))));
}

QTEST_GUILESS_MAIN(TestFileModes)
#include "tst_filemodes.moc"
