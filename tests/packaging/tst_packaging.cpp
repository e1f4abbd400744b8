// The files that make Quell Mail a desktop program: they validate with the tools desktops and
// software centres use, name each other consistently, and match what the programs really are.
#include "platform/autostart.h"

#include <QFile>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

// Compares the packaging files of the source tree with each other, with the README and with what
// the built programs print. Files are reached through source() and readFile(), outside tools
// through run(), and the built programs are started directly from paths fixed at build time. Most
// text checks cut out one section, pick names from it with a regular expression and look for each
// in the other document, so the layout of the help texts, man pages and README matters to them.
// The test class has no data members, so no slot depends on another having run.
QString source(const QString &relative)
{
    return QStringLiteral(QUELL_SOURCE_DIR "/") + relative;
}

// A file that cannot be opened gives the same empty array as an empty file, so a caller has to
// follow up with a check that empty text fails.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Run
{
    // Stays -1 unless the tool ran to a normal end, so a missing or crashed tool never looks like
    // success.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// A tool the install step provides; missing means a failed test, not a skipped one.
Run run(const QString &program, const QStringList &args)
{
    Run r;
    const QString exe = QStandardPaths::findExecutable(program);
    if (exe.isEmpty()) {
        r.err = program.toUtf8() + " not found: run scripts/install-deps.sh";
        return r;
    }
    QProcess p;
    p.start(exe, args);
    // This is also false when the tool cannot be started. After a timeout the child still runs,
    // and the QProcess destructor kills it on return.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit) {
        r.err = program.toUtf8() + " did not finish";
        return r;
    }
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Returns the value of the first line that starts with the key and an equals sign, or an empty
// string. The sign keeps "Name" from matching "Name[de]=" or "NameX=". Group headers are not
// looked at, so a key repeated in a later group is hidden by the first one.
QString desktopValue(const QByteArray &entry, const QByteArray &key)
{
    for (const QByteArray &line : entry.split('\n')) {
        if (line.startsWith(key + '='))
            return QString::fromUtf8(line.mid(key.size() + 1)).trimmed();
    }
    return {};
}

const char *const kDesktop = "packaging/org.quellmail.quellmail.desktop";
const char *const kMetainfo = "packaging/org.quellmail.quellmail.metainfo.xml";

} // namespace

class TestPackaging : public QObject
{
    Q_OBJECT
private slots:
    void validates_data();
    void validates();
    void desktopEntryAndMetainfoAgree();
    void autostartEntryValidates_data();
    void autostartEntryValidates();
    void iconSizes_data();
    void iconSizes();
    void manPageRendersCleanly_data();
    void manPageRendersCleanly();
    void windowManPageCoversOptionsAndFiles();
    void manPageCoversTheCliOptions();
    void exitCodesAgree();
    void debugLogDocumented();
    void versionIsTheProjects_data();
    void versionIsTheProjects();
    void cliHelpIsACommandList();
};

void TestPackaging::validates_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("desktop entry") << "desktop-file-validate" << QStringList{source(kDesktop)};
    // Both AppStream validators, the strict checks of each (no network: the homepage is not
    // fetched).
    QTest::newRow("metainfo, appstream-util")
        << "appstream-util" << QStringList{"validate", "--nonet", source(kMetainfo)};
    QTest::newRow("metainfo, appstreamcli")
        << "appstreamcli" << QStringList{"validate", "--pedantic", "--no-net", source(kMetainfo)};
}

void TestPackaging::validates()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, args);
    const Run r = run(tool, args);
    // Both streams go into the message, since the tools differ in where they report their
    // findings.
    QVERIFY2(r.code == 0, (r.out + r.err).constData());
    if (tool == "desktop-file-validate") // it prints hints and warnings but still exits 0
        QVERIFY2(r.out.trimmed().isEmpty() && r.err.trimmed().isEmpty(), r.out.constData());
    // Two tests for one thing: a note on the very first line has no newline before it.
    if (tool == "appstreamcli") // pedantic notes too ("P: ..."), which still exit 0
        QVERIFY2(!r.out.contains("\nP: ") && !r.out.startsWith("P: "), r.out.constData());
}

void TestPackaging::desktopEntryAndMetainfoAgree()
{
    const QByteArray entry = readFile(source(kDesktop));
    QVERIFY(!entry.isEmpty());
    // Only the word before the first blank counts, so arguments are allowed: "quellmail %u" gives
    // "quellmail".
    QCOMPARE(desktopValue(entry, "Exec").section(' ', 0, 0), QString("quellmail"));
    QCOMPARE(desktopValue(entry, "Icon"), QString("quellmail")); // the installed icon's name
    QCOMPARE(desktopValue(entry, "Name"), QString("Quell Mail"));
    QCOMPARE(desktopValue(entry, "Categories"), QString("Network;Email;"));

    // The first of each element, by path below the root.
    QMap<QString, QString> text;
    QString firstRelease;
    QXmlStreamReader xml(readFile(source(kMetainfo)));
    QStringList path;
    // The path list is a stack of the open elements, pushed at each start tag and popped at each
    // end tag. Joined with slashes it tells an element from one of the same name deeper down:
    // "component/name" is not "component/developer/name".
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            path.append(xml.name().toString());
            // Later releases find firstRelease filled and are passed over, so the newest one must
            // stand first in the metainfo.
            if (path.join('/') == "component/releases/release" && firstRelease.isEmpty())
                firstRelease = xml.attributes().value("version").toString();
            const QString key = path.join('/');
            const bool simple = key == "component/id" || key == "component/launchable" ||
                                key == "component/name" || key == "component/url";
            // The first element wins, so a translated name further down does not replace the plain
            // one.
            if (simple && !text.contains(key))
                text.insert(key, xml.readElementText(QXmlStreamReader::IncludeChildElements));
            // readElementText() has already moved on to the end tag, which the branch below will
            // therefore not see. Without this pop the path would keep the finished element, and
            // the next one would read as "component/id/name".
            if (xml.isEndElement())
                path.removeLast();
        } else if (xml.isEndElement()) {
            path.removeLast();
        }
    }
    // A parse error also ends the loop, so this check tells a broken or empty file from one read
    // to its end.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // The id in lower case, as AppStream wants it, and the desktop file named after it.
    QCOMPARE(text.value("component/id"), QString("org.quellmail.quellmail"));
    // The part after the last slash of kDesktop, "org.quellmail.quellmail.desktop".
    QCOMPARE(text.value("component/launchable"), QString(kDesktop).section('/', -1));
    QCOMPARE(text.value("component/launchable"), text.value("component/id") + ".desktop");
    // The project's homepage, as the package names it.
    QCOMPARE(text.value("component/url"), QString(QUELL_PROJECT_HOMEPAGE));
    QCOMPARE(text.value("component/name"), desktopValue(entry, "Name"));
    // The newest release named is the version being built.
    QCOMPARE(firstRelease, QString(QUELL_PROJECT_VERSION));
}

void TestPackaging::autostartEntryValidates_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("installed") << "/usr/bin/quellmail";
    // Blanks and quotes have special meaning in an Exec line, so this path shows whether the entry
    // quotes and escapes them validly.
    QTest::newRow("blank and quote in the path") << "/home/a b/it's \"here\"/quellmail";
}

// "Start with Windows" writes an autostart entry; desktops ignore one that does not validate.
void TestPackaging::autostartEntryValidates()
{
    QFETCH(QString, program);
    const QByteArray entry = Autostart::desktopEntry(program);
    QVERIFY(!entry.isEmpty());
    QTemporaryDir dir;
    QFile file(dir.filePath("quellmail.desktop"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(entry);
    // Closing flushes QFile's buffer; the validator is another process and would otherwise read an
    // incomplete file.
    file.close();
    const Run r = run("desktop-file-validate", {file.fileName()});
    QVERIFY2(r.code == 0 && r.out.trimmed().isEmpty(), (entry + r.out + r.err).constData());
}

void TestPackaging::iconSizes_data()
{
    QTest::addColumn<int>("size");
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        QTest::newRow(qPrintable(QString::number(size))) << size;
}

// The sizes the desktop installs and the resource the windows use (packaging/quellmail.qrc,
// compiled into this test as into the program).
void TestPackaging::iconSizes()
{
    QFETCH(int, size);
    const QString name = QStringLiteral("quellmail-%1.png").arg(size);
    for (const QString &path : {source("packaging/icons/" + name), ":/icons/" + name}) {
        QImage image(path);
        // A null image means the file is missing or cannot be decoded, and the checks below need
        // real pixels.
        QVERIFY2(!image.isNull(), qPrintable(path));
        QCOMPARE(image.size(), QSize(size, size));
        QVERIFY(image.hasAlphaChannel());
        // Not blank: the picture covers the middle of the square.
        QVERIFY(qAlpha(image.pixel(size / 2, size / 2)) > 0);
    }
    QSvgRenderer svg(QStringLiteral(":/icons/quellmail.svg"));
    QVERIFY(svg.isValid());
    QCOMPARE(svg.defaultSize(), QSize(256, 256));
}

void TestPackaging::manPageRendersCleanly_data()
{
    QTest::addColumn<QString>("page");
    QTest::newRow("window") << "quellmail.1";
    QTest::newRow("cli") << "quellmail-cli.1";
}

// Each page renders without a warning, under its program's name, with the version being built.
void TestPackaging::manPageRendersCleanly()
{
    QFETCH(QString, page);
    const Run r = run("man", {"--warnings", "-E", "UTF-8", "-l", source("packaging/" + page)});
    QVERIFY2(r.code == 0, r.err.constData());
    QVERIFY2(r.err.trimmed().isEmpty(), r.err.constData());
    // Cuts the ".1" off, so "quellmail-cli.1" gives "quellmail-cli".
    const QString program = page.chopped(2);
    QVERIFY(r.out.contains(program.toUtf8()));
    // The title macro must be the first line of the page, with the program's name in capitals as
    // its second word: QUELLMAIL-CLI, with a plain hyphen, since no roff escapes are replaced
    // here.
    const QString title =
        QString::fromUtf8(readFile(source("packaging/" + page))).section('\n', 0, 0);
    QCOMPARE(title.section(' ', 1, 1), program.toUpper());
    QVERIFY2(title.contains(QStringLiteral("\"Quellmail " QUELL_PROJECT_VERSION "\"")),
             qPrintable(title));
}

// The window program's page: the options its --help names, and every file the README's table
// names, with its place.
void TestPackaging::windowManPageCoversOptionsAndFiles()
{
    QProcess app;
    app.start(QStringLiteral(QUELL_APP_PATH), {"--help"});
    QVERIFY(app.waitForFinished(30000));
    QCOMPARE(app.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(app.readAllStandardOutput());
    // Man pages write a minus as "\-"; with the escape undone, "\-\-help" can be found as
    // "--help".
    const QString man = QString::fromUtf8(readFile(source("packaging/quellmail.1")))
                            .replace(QLatin1String("\\-"), QLatin1String("-"));
    // Takes what follows the heading up to the next .SH line, so an option mentioned only
    // elsewhere in the page does not count.
    const QString options = man.section(QStringLiteral(".SH OPTIONS"), 1).section("\n.SH ", 0, 0);
    // The lookbehind refuses a match that starts inside a word or a longer run of dashes, so
    // "a--bc" gives nothing, while "--help-all" is taken whole.
    QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]+"));
    int seen = 0;
    for (auto it = option.globalMatch(help); it.hasNext(); ++seen) {
        const QString o = it.next().captured();
        QVERIFY2(options.contains(o), qPrintable(o + " is missing from the man page"));
    }
    // Keeps the loop from passing without having checked anything, should the pattern no longer
    // fit the help text.
    QVERIFY(seen >= 2);

    const QString files = man.section(QStringLiteral(".SH FILES"), 1).section("\n.SH ", 0, 0);
    // The text behind the heading starts with a blank line, so piece 0 of the split is empty and
    // piece 1 is the table. Anything put between heading and table would take its place, which the
    // next check notices.
    const QString table = QString::fromUtf8(readFile(source("README.md")))
                              .section(QStringLiteral("## Where settings and files live"), 1)
                              .section(QStringLiteral("\n\n"), 1, 1);
    QVERIFY(table.startsWith(QLatin1String("| What | Where |")));
    // Captures a path in backquotes that starts with an XDG variable, such as
    // $XDG_CONFIG_HOME/name, without the quotes.
    QRegularExpression place(QStringLiteral("`(\\$XDG_[A-Z_]+/[^`]*)`"));
    // Captures a file name from the start of a row: | The log "Log.txt" gives Log.txt.
    QRegularExpression named(QStringLiteral("^\\| The [a-z ]+\"([A-Za-z]+\\.txt)\""));
    int places = 0;
    for (const QString &row : table.split('\n')) {
        const auto p = place.match(row);
        if (p.hasMatch()) {
            ++places;
            // With the macro in front and the newline behind, the path must fill its line; a
            // longer path that merely begins the same does not count.
            QVERIFY2(files.contains(".I " + p.captured(1) + "\n"),
                     qPrintable(p.captured(1) + " is missing from FILES"));
        }
        const auto n = named.match(row);
        if (n.hasMatch())
            QVERIFY2(files.contains(".I " + n.captured(1) + "\n"),
                     qPrintable(n.captured(1) + " is missing from FILES"));
    }
    QVERIFY2(places >= 5, qPrintable(table));
}

// Every option the program's --help-all names is documented in the man page.
void TestPackaging::manPageCoversTheCliOptions()
{
    QProcess cli;
    cli.start(QStringLiteral(QUELL_CLI_PATH), {"--help-all"});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(cli.readAllStandardOutput());
    const QString man = QString::fromUtf8(readFile(source("packaging/quellmail-cli.1")))
                            .replace(QLatin1String("\\-"), QLatin1String("-"));
    QSet<QString> options;
    QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]+"));
    // The set drops repeats, as several commands may list the same option.
    for (auto it = option.globalMatch(help); it.hasNext();)
        options.insert(it.next().captured());
    // Shows that the options were really found; an empty set would pass the loop below.
    QVERIFY(options.contains("--host"));
    for (const QString &o : std::as_const(options))
        QVERIFY2(man.contains(o), qPrintable(o + " is missing from the man page"));
    // And every command.
    QRegularExpression command(QStringLiteral("^  ([a-z]+)  "),
                               QRegularExpression::MultilineOption);
    // The list ends at the first blank line. Within it a command has exactly two blanks before it
    // and at least two after, so "  clean  text" gives "clean" and a deeper indented continuation
    // line gives nothing.
    const QString commands = help.section(QStringLiteral("Commands:"), 1).section("\n\n", 0, 0);
    for (auto it = command.globalMatch(commands); it.hasNext();) {
        const QString c = it.next().captured(1);
        QVERIFY2(man.contains(".B " + c), qPrintable(c + " is missing from the man page"));
    }
}

// The exit codes: --help, the man page and the README name the same ones.
void TestPackaging::exitCodesAgree()
{
    QProcess cli;
    cli.start(QStringLiteral(QUELL_CLI_PATH), {"--help"});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(cli.readAllStandardOutput())
                             .section(QStringLiteral("Exit codes:"), 1);
    const QString man = QString::fromUtf8(readFile(source("packaging/quellmail-cli.1")))
                            .section(QStringLiteral(".SH EXIT STATUS"), 1)
                            .section(QStringLiteral("\n.SH "), 0, 0);
    // simplified() turns line breaks into single blanks first, so the sentence may wrap anywhere
    // in the README. It is then cut at the first full stop followed by a blank.
    const QString readme = QString::fromUtf8(readFile(source("README.md")))
                               .simplified()
                               .section(QStringLiteral("Exit codes: "), 1)
                               .section(QStringLiteral(". "), 0, 0);
    // Collects the first group of each match in the order of the text. The lists are compared as
    // they are, so the three documents must agree in order and number as well as in the codes.
    auto codes = [](const QString &text, const QString &pattern) {
        QList<int> out;
        QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        for (auto it = re.globalMatch(text); it.hasNext();)
            out << it.next().captured(1).toInt();
        return out;
    };
    const QList<int> inHelp = codes(help, QStringLiteral("^  (\\d+)  "));
    QVERIFY2(inHelp.size() >= 6, qPrintable(help));
    QCOMPARE(codes(man, QStringLiteral("^\\.B (\\d+)$")), inHelp);
    // The added comma gives the first code the same lead as the others: "0 done, 1 failed" becomes
    // ", 0 done, 1 failed" and yields 0 and 1.
    QCOMPARE(codes(QStringLiteral(", ") + readme, QStringLiteral(", (\\d+) ")), inHelp);
}

// --debug and the logging rules: --help, the man page and the README name the same switch and
// the same rule.
void TestPackaging::debugLogDocumented()
{
    QProcess cli;
    cli.start(QStringLiteral(QUELL_CLI_PATH), {"--help"});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(cli.readAllStandardOutput());
    // The blanks on both sides ask for an entry in the option list; a mention of --debug within a
    // sentence is not enough.
    QVERIFY(help.contains(QLatin1String("  --debug   ")));
    const QString man = QString::fromUtf8(readFile(source("packaging/quellmail-cli.1")))
                            .replace(QLatin1String("\\-"), QLatin1String("-"));
    const QString options = man.section(QStringLiteral(".SH OPTIONS"), 1).section("\n.SH ", 0, 0);
    QVERIFY(options.contains(QLatin1String(".B --debug\n")));
    const QString environment =
        man.section(QStringLiteral(".SH ENVIRONMENT"), 1).section("\n.SH ", 0, 0);
    QVERIFY(environment.contains(QLatin1String(".B QT_LOGGING_RULES\n")));
    QVERIFY(environment.contains(QLatin1String("quellmail.*.debug=true")));
    const QString readme = QString::fromUtf8(readFile(source("README.md")));
    // Cut at the next second-level heading; "###" subsections stay in, because the separator needs
    // a blank after two signs.
    const QString cliSection =
        readme.section(QStringLiteral("## quellmail-cli:"), 1).section("\n## ", 0, 0);
    QVERIFY(cliSection.contains(QLatin1String("`--debug`")));
    const QString bugReport =
        readme.section(QStringLiteral("## Collecting a log for a bug report"), 1)
            .section("\n## ", 0, 0);
    QVERIFY(bugReport.contains(QLatin1String("quellmail-cli --debug ")));
    QVERIFY(
        bugReport.contains(QLatin1String("QT_LOGGING_RULES='quellmail.*.debug=true' quellmail")));
}

void TestPackaging::versionIsTheProjects_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::newRow("cli") << QStringLiteral(QUELL_CLI_PATH) << "quellmail-cli";
    QTest::newRow("window") << QStringLiteral(QUELL_APP_PATH) << "quellmail";
}

// --version: one line with the program's name and the version the package is built with; the
// window program answers it without a display (no platform plugin, no window).
void TestPackaging::versionIsTheProjects()
{
    QFETCH(QString, program);
    QFETCH(QString, name);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Replaces an inherited setting such as offscreen, which would work without a display and hide
    // an attempt to open one. With xcb and no DISPLAY, starting the platform plugin would fail.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    p.setProcessEnvironment(env);
    p.start(program, {"--version"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(p.exitCode() == 0, err.constData());
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()),
             name + QLatin1Char(' ') + QStringLiteral(QUELL_PROJECT_VERSION "\n"));
    QVERIFY2(err.isEmpty(), err.constData());
}

// --help: the commands, one line each, and how to see more; each command's own --help is
// complete and is part of --help-all, where no --help shows it.
void TestPackaging::cliHelpIsACommandList()
{
    // Returns an empty string on a timeout, a crash or a nonzero exit code, so callers must reject
    // empty text before using it in contains(), which is true for an empty argument.
    const auto cli = [](const QStringList &args) {
        QProcess p;
        p.start(QStringLiteral(QUELL_CLI_PATH), args);
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode())
            return QString();
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    };
    const QString help = cli({"--help"});
    const QString all = cli({"--help-all"});
    QVERIFY(!help.isEmpty());
    QVERIFY(help.contains(QLatin1String("quellmail-cli COMMAND --help")));
    QVERIFY(help.contains(QLatin1String("quellmail-cli --help-all")));
    QVERIFY(help.contains(QLatin1String("quellmail-cli --version")));
    // The long help must begin with the short one word for word, so both have to change together.
    QVERIFY(all.startsWith(help));

    QRegularExpression command(QStringLiteral("^  ([a-z]+)  "),
                               QRegularExpression::MultilineOption);
    const QString commands = help.section(QStringLiteral("Commands:"), 1).section("\n\n", 0, 0);
    QStringList names;
    for (auto it = command.globalMatch(commands); it.hasNext();)
        names << it.next().captured(1);
    // Two known commands prove that the list was parsed before the loop relies on it.
    QVERIFY2(names.contains("clean") && names.contains("deleted"), qPrintable(help));
    for (const QString &name : std::as_const(names)) {
        const QString own = cli({name, QStringLiteral("--help")});
        // Also rejects the empty string of a failed call, which the next check would accept.
        QVERIFY2(own.startsWith("quellmail-cli " + name), qPrintable(name + ": " + own));
        QVERIFY2(all.contains(own), qPrintable(name));
    }
    // No command's options in the short list: only --debug, which every command takes.
    QRegularExpression optionLine(QStringLiteral("^ +--[a-z-]+"),
                                  QRegularExpression::MultilineOption);
    QStringList options;
    // Only an option that opens its line, after blanks, is collected; the usage lines with --help
    // or --version begin with the program's name and do not count.
    for (auto it = optionLine.globalMatch(help); it.hasNext();)
        options << it.next().captured().trimmed();
    QCOMPARE(options, QStringList{"--debug"});
    QVERIFY(all.contains(QLatin1String("  --password-file F ")));
}

// This test uses Qt's GUI classes, and with them QTEST_MAIN creates a GUI application, so the test
// process needs a working platform plugin; offscreen will do.
QTEST_MAIN(TestPackaging)
#include "tst_packaging.moc"
