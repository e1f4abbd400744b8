#pragma once

#include "gui/dialogs.h"

#include <QList>
#include <QWidget>

class QAction;
class QMenu;
class QTreeWidget;
class SendersList;

// The senders list window: which senders the last run's spam came from, one row per
// sender with its count, in the order the rows were made. It follows the SendersList it is
// given (rows stay in sync through its `changed` signal). Its context menu saves the list in
// the export's format to a file chosen in a save dialog of its own (at first "Senders", never
// the spammer list's name), which asks before it replaces a file; a file that cannot be
// written changes nothing and says nothing; the rows' whys are saved beside it
// (SendersList::whyLogPath). Closing hides the window; the rows stay.
// The window is resizable; the columns fit their text, and each showing widens the window to
// them as far as two thirds of the screen (the list scrolls sideways beyond).
class SendersWindow : public QWidget
{
    Q_OBJECT
public:
    // Not owned; outlives the window.
    explicit SendersWindow(SendersList *senders, QWidget *parent = nullptr);

    void saveToFile();
    // The save dialog's set-up and the name it offers next.
    const FileDialogSpec &saveDialog() const { return m_saveDialog; }
    // Brings the rows in line with the list: counts raised in place and new rows added, since
    // a row's sender never changes; a list that shrank is shown anew. A run with many spam
    // messages thus costs one pass over the shown counts per message, not a rebuild.
    void showRows();

protected:
    void showEvent(QShowEvent *event) override;
    // Shift+F10, as the Menu key: the context menu at the current row.
    void keyPressEvent(QKeyEvent *event) override;

private:
    // tests/gui/tst_controlnames.cpp checks docs/control-names.md against these members.
    friend class TestControlNames;
    QTreeWidget *sendersView;  // columns "No msgs.", "Sender:" and "Why:"
    QMenu *contextMenu;        // the senders view's context menu
    QAction *saveToFileAction; // "Save to file"

    // Widens the window to the columns, up to two thirds of the screen.
    void fitToRows();

    SendersList *m_senders;
    FileDialogSpec m_saveDialog{QStringLiteral("Text Files (*.txt)"), QStringLiteral("txt"),
                                QStringLiteral("Senders")};
    QList<int> m_shownCounts; // the count each shown row displays
    QList<int> m_shownWhys;   // how many whys each shown row displays
};
