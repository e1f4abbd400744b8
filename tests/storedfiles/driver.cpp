// storedriver: the GUI program's windows driven through fixed steps, found by their designer
// objectNames, so that the same steps run on a build from before the window renames and on
// one from after. tests/storedfiles/run.sh builds it into both and compares the files.
//
//   storedriver HOST:PORT USER PASSWORD
//
// Runs in the current folder (the work folder) with the caller's XDG_CONFIG_HOME.
// The headers where the tree at hand has them: src/gui since the windows were renamed, before
// that src/mainwindow and src/windows.
#if __has_include("gui/programwindows.h")
#include "gui/dialogs.h"
#include "gui/programwindows.h"
#else
#include "mainwindow/programwindows.h"
#include "windows/dialogs.h"
#endif

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace {

// Every box answered without a window: a name for each input, Yes to the certificate
// question, No to each "Delete message" preview, so the mailbox stays as it was.
class Answers : public DialogAnswerer
{
public:
    QStringList names;
    int messages = 0;
    QStringList log;
    void message(const Asked &a) override
    {
        ++messages;
        log << QStringLiteral("message: ") + a.text;
    }
    bool confirm(const Asked &a) override
    {
        log << QStringLiteral("confirm: ") + a.text.section(QLatin1Char('\n'), 0, 0);
        return !a.text.startsWith(QLatin1String("Delete message"));
    }
    bool input(const Asked &a, QString *text) override
    {
        log << QStringLiteral("input: ") + a.text;
        if (names.isEmpty())
            return false;
        *text = names.takeFirst();
        return true;
    }
    QString fileName(const Asked &) override { return {}; }
};

QWidget *g_main = nullptr;

template <typename T> T *named(const char *name)
{
    // The main window's own controls; the dialogs are found among the top-level widgets.
    const QList<T *> all = g_main->findChildren<T *>(QString::fromLatin1(name));
    if (all.isEmpty()) {
        std::fprintf(stderr, "storedriver: no %s\n", name);
        std::exit(3);
    }
    return all.first();
}

void settle(int ms = 50)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

void tick(const char *name, bool on)
{
    auto *box = named<QAbstractButton>(name);
    if (box->isChecked() != on)
        box->click();
    settle();
}

void addSpammer(const QString &entry)
{
    QTimer::singleShot(50, [entry] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("Form6") && w->isVisible()) {
                w->findChild<QLineEdit *>(QStringLiteral("edtDomain"))->setText(entry);
                w->findChild<QAbstractButton *>(QStringLiteral("Button1"))->click();
            }
        }
    });
    named<QAction>("Savetofile1")->trigger();
    settle();
}

void saveAccount(Answers &answers, const QString &name, const QString &host, const QString &user,
                 const QString &password)
{
    named<QLineEdit>("EditHost")->setText(host);
    named<QLineEdit>("EditUserId")->setText(user);
    named<QLineEdit>("EditPasswd")->setText(password);
    answers.names << name;
    named<QAction>("Saveaccountdata1")->trigger();
    settle();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quellmail"));
    QApplication::setOrganizationName(QStringLiteral("Quellmail"));
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 4)
        return 2;
    const QString host = QString::fromLocal8Bit(argv[1]);
    const QString user = QString::fromLocal8Bit(argv[2]);
    const QString password = QString::fromLocal8Bit(argv[3]);

    Answers answers;
    Dialogs::setAnswerer(&answers);
    int code = 0;
    {
        ProgramWindows windows;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("Form3"))
                g_main = w;
        if (!g_main)
            return 3;
        g_main->show();
        settle(300);

        // Two accounts, the second the default; a password with blanks and a Latin-1 letter.
        saveAccount(answers, QStringLiteral("Work mailbox"), host, user, password);
        saveAccount(answers, QStringLiteral("Second"), QStringLiteral("pop3s://mail.example.org"),
                    QStringLiteral("bob"),
                    QString::fromUtf8("s\xc3\xa9"
                                      "cret 12345678 x"));
        named<QAction>("Setasdefault1")->trigger();
        settle();
        // Back to the first: loaded by name through the chooser's lister is not needed; the
        // fields are filled again and saved over it (the overwrite question answered Yes).
        saveAccount(answers, QStringLiteral("Work mailbox"), host, user, password);

        // The spammer list: three entries in, one out.
        addSpammer(QStringLiteral("bulk.example"));
        addSpammer(QStringLiteral("*friend@bulk.example"));
        addSpammer(QStringLiteral("x@spam.org"));
        addSpammer(QStringLiteral("remove.me"));
        // A list widget before the renames, a list view over a model after: both are views.
        auto *list = named<QAbstractItemView>("ListBox1");
        QAbstractItemModel *model = list->model();
        for (int i = 0; i < model->rowCount(); ++i) {
            const QModelIndex index = model->index(i, 0);
            if (index.data().toString() == QLatin1String("remove.me")) {
                list->setCurrentIndex(index);
                list->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
            }
        }
        named<QAction>("Loadfromfile1")->trigger();
        settle();

        // A clean that asks before each deletion and is told No: the certificate question
        // (Yes) pins the server, the STLS session marks it as a TLS server.
        tick("CheckBox4", true);
        named<QAbstractButton>("Cnt")->click();
        // The run is over when the status line says what it did.
        auto done = [] {
            for (const QLabel *label : g_main->findChildren<QLabel *>())
                if (label->text().startsWith(QLatin1String("Done.")))
                    return true;
            return false;
        };
        QElapsedTimer t;
        t.start();
        while (!done() && answers.messages == 0 && t.elapsed() < 60000)
            settle(100);
        settle(300);
        if (!done() && answers.messages == 0)
            code = 4;
        answers.log << QStringLiteral("the clean ended");

        // Options.
        tick("CheckBox2", true);
        tick("CheckBox5", true);
        named<QComboBox>("Edit2")->setCurrentIndex(2);
        settle();
        tick("CheckBox6", true);
        named<QComboBox>("ComboBox1")->setCurrentIndex(3);
        settle();
        tick("CheckBox7", true);
        tick("CheckBox8", true);
        tick("CheckBox11", true);
        tick("CheckBox11", false);
        tick("CheckBox4", false);

        // Where the window stands on its screen when it writes its position, for run.sh: a
        // window centred at its first showing stores a corner that follows from its size.
        const QSize screen = QGuiApplication::primaryScreen()->size();
        const QRect frame = g_main->frameGeometry();
        std::fprintf(stderr, "storedriver geometry: screen %d %d frame %d %d %d %d\n",
                     screen.width(), screen.height(), frame.x(), frame.y(), frame.width(),
                     frame.height());
        g_main->close();
        settle(300);
    }
    Dialogs::setAnswerer(nullptr);
    for (const QString &line : std::as_const(answers.log))
        std::printf("%s\n", qPrintable(line.left(160)));
    return code;
}
