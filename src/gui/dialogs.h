#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// How a file dialog is set up, and the name it offers next: fileName is updated to the name
// the user chose, so a dialog shown again offers the last choice.
struct FileDialogSpec
{
    QString filter;        // "Text Files (*.txt)": one entry shown as "Text Files"
    QString defaultSuffix; // "txt": added to a name typed without one
    QString fileName;      // offered at the next showing; the last chosen name
};

// Answers the program's boxes instead of a person: installed by tests.
class DialogAnswerer
{
public:
    enum class Kind
    {
        Error,
        Message,
        Warning,
        Confirm,
        Input,
        OpenFile,
        SaveFile,
        Folder,
        Replace // a save dialog's question before it replaces a file: Yes or No (default)
    };
    // One box as it was asked.
    struct Asked
    {
        Kind kind;
        QString title;
        QString text;    // message text, or the input box's prompt
        QString initial; // the input box's initial text, the file dialog's offered name
    };

    virtual ~DialogAnswerer() = default;
    virtual void message(const Asked &asked) = 0;
    virtual bool confirm(const Asked &asked) = 0;
    // False for Cancel.
    virtual bool input(const Asked &asked, QString *text) = 0;
    // Empty for Cancel.
    virtual QString fileName(const Asked &asked) = 0;
};

// Every message box, confirmation, input box and file dialog of the program goes through here.
// Texts are shown as plain text, never as markup: they may carry a server's words.
// With an answerer installed, no box is shown and the answerer decides.
class Dialogs
{
public:
    static inline const QString kErrorTitle = QStringLiteral("Error");
    static inline const QString kProgramTitle = QStringLiteral("Quell Mail");
    static inline const QString kConfirmTitle = QStringLiteral("Confirm");
    static inline const QString kReplaceTitle = QStringLiteral("Confirm Save As");

    // Box titled "Error", OK.
    static void showError(QWidget *parent, const QString &text);
    // Box titled "Quell Mail", OK.
    static void showMessage(QWidget *parent, const QString &text);
    // The same box named by what it reports: "Quell Mail – " + what ("Mailbox cleaned").
    static void showMessage(QWidget *parent, const QString &text, const QString &what);
    static QString titleFor(const QString &what);
    // Box with the standard warning icon, titled as given, OK: a run that failed, and why.
    static void showWarning(QWidget *parent, const QString &title, const QString &text);
    // Box titled "Confirm", Yes (default) and No; true for Yes.
    static bool confirm(QWidget *parent, const QString &text);
    // Box titled "Confirm" with the standard warning icon, Yes and No (default): a step that
    // cannot be undone. True for Yes.
    static bool confirmWarning(QWidget *parent, const QString &text);
    // Input box: caption, prompt and initial text; false when cancelled, *text untouched then.
    static bool inputBox(QWidget *parent, const QString &caption, const QString &prompt,
                         QString *text);
    // File dialogs; empty when cancelled. The chosen name is kept in spec->fileName. A save
    // dialog asks before it replaces an existing file; No goes back to the dialog.
    static QString openFileName(QWidget *parent, FileDialogSpec *spec);
    static QString saveFileName(QWidget *parent, FileDialogSpec *spec);
    // A folder chosen in the desktop's folder dialog, starting at start; empty when cancelled.
    static QString folderName(QWidget *parent, const QString &caption, const QString &start);

    // Installs an answerer (nullptr: real boxes again). Not owned.
    static void setAnswerer(DialogAnswerer *answerer);
    static DialogAnswerer *answerer();
};
