/*
 * Puts a window over a SizeCleanSession, which supplies the list model and three of the four
 * timers. Showing the window starts the session and done() ends it; between the two, menu picks
 * and keys become calls on the session. Status texts come back by signal to the panel in the
 * status bar and are passed on through statusTextChanged. An entry is addressed by its message
 * number, never by its row, and the number 0 stands for no selection.
 */
#include "gui/sizecleansessiondialog.h"

#include "gui/messagepreview.h"

#include "filter/guard.h"
#include "gui/dialogs.h"
#include "gui/windowplacement.h"
#include "platform/positionfile.h"

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// Both showEvent() and done() use this section name, so a size written at closing is found at the
// next showing; changing it loses the sizes already kept.
const QString kSizeSection = QStringLiteral("Session window");

} // namespace

SizeCleanSessionDialog::SizeCleanSessionDialog(QWidget *parent)
    : SizeCleanSessionDialog(Intervals(), parent)
{
}

// Members are initialised in the order the header declares them, so m_session has to stay declared
// ahead of the three timers that are fetched from it. The session gets the first three intervals
// by position; the preview interval stays with the window's own timer.
SizeCleanSessionDialog::SizeCleanSessionDialog(const Intervals &intervals, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      m_session(
          new SizeCleanSession({intervals.step, intervals.build, intervals.autoDelete}, this)),
      stepTimer(m_session->stepTimer()), buildTimer(m_session->buildTimer()),
      autoDeleteTimer(m_session->autoDeleteTimer()), messageList(new QTreeView(this)),
      statusBar(new QStatusBar(this)), contextMenu(new QMenu(this)), previewTimer(new QTimer(this)),
      m_panel0(new QLabel(this))
{
    setObjectName(QStringLiteral("POP3ExcercizerForm"));
    setWindowTitle(QStringLiteral("Quell Mail \u2013 Clean by size"));
    setModal(true);
    // Resizable, at first the design's size; the size chosen is kept beside the position file.
    setMinimumSize(300, 150);
    resize(563, 281);

    messageList->setObjectName(QStringLiteral("ListBox1"));
    messageList->setAccessibleName(QStringLiteral("Messages"));
    messageList->setModel(m_session->entries());
    // The one column fills the list and never scrolls sideways, so the heading stays in place;
    // an entry too long for it ends in "...", its whole text in its tooltip.
    messageList->header()->setStretchLastSection(true);
    messageList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messageList->setTextElideMode(Qt::ElideRight);
    messageList->setRootIsDecorated(false);
    // One line an entry: the view need not measure every row of a long list.
    messageList->setUniformRowHeights(true);
    messageList->setSelectionMode(QAbstractItemView::SingleSelection);
    messageList->setSelectionBehavior(QAbstractItemView::SelectRows);
    messageList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    messageList->setContextMenuPolicy(Qt::CustomContextMenu);
    // Nothing stays selected after an entry went: a second "Delete message" must not take an
    // entry the user never chose.
    connect(m_session->entries(), &QAbstractItemModel::rowsRemoved, messageList,
            [this] { messageList->selectionModel()->clear(); });

    statusBar->setObjectName(QStringLiteral("StatusBar1"));
    statusBar->setSizeGripEnabled(false);
    m_panel0->setObjectName(QStringLiteral("StatusPanel0"));
    // A QLabel otherwise guesses whether its text is rich text and could render markup found in a
    // status; this way each character is shown as it is.
    m_panel0->setTextFormat(Qt::PlainText);
    statusBar->addWidget(m_panel0, 1);

    contextMenu->setObjectName(QStringLiteral("PopupMenu1"));
    deleteMessageAction = contextMenu->addAction(QStringLiteral("Delete message"));
    deleteMessageAction->setObjectName(QStringLiteral("Deletemessage1"));
    // Shown in the menu; the key itself is handled by the window (keyPressEvent).
    deleteMessageAction->setShortcut(QKeySequence::Delete);
    // Ties the shortcut to the focus of the action's own widget, so that Delete pressed in the
    // list is left for keyPressEvent() and does not also trigger the action.
    deleteMessageAction->setShortcutContext(Qt::WidgetShortcut);
    contextMenuSeparator = contextMenu->addSeparator();
    contextMenuSeparator->setObjectName(QStringLiteral("N1"));
    previewMessageAction = contextMenu->addAction(QStringLiteral("Preview message"));
    previewMessageAction->setObjectName(QStringLiteral("Previewmessage1"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(messageList, 1);
    layout->addWidget(statusBar);

    previewTimer->setObjectName(QStringLiteral("Timer4"));
    // The timer repeats by default; previewTick() stops it, which makes it one tick per start.
    previewTimer->setInterval(intervals.preview);
    connect(previewTimer, &QTimer::timeout, this, [this] { guarded([this] { previewTick(); }); });

    // An item view reports this position in its viewport's coordinates, so the viewport, not the
    // view, has to map it to the screen.
    connect(messageList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        contextMenu->popup(messageList->viewport()->mapToGlobal(pos));
    });
    connect(contextMenu, &QMenu::aboutToShow, this,
            [this] { guarded([this] { contextMenuAboutToShow(); }); });
    connect(deleteMessageAction, &QAction::triggered, this,
            [this] { guarded([this] { deleteSelected(); }); });
    connect(previewMessageAction, &QAction::triggered, this,
            [this] { guarded([this] { previewSelected(); }); });

    connect(m_session, &SizeCleanSession::statusText, this, &SizeCleanSessionDialog::setStatusText);
    // The callback is looked up when the error arrives, so a later setOwner() takes effect here
    // too. Calling an empty std::function would throw, hence the test.
    connect(m_session, &SizeCleanSession::reportError, this, [this](const QString &text) {
        if (m_owner.reportError)
            m_owner.reportError(text);
    });
}

SizeCleanSessionDialog::~SizeCleanSessionDialog() = default;

// Splits the owner: the session receives its four policy values by position, while the window
// keeps the whole for reportError.
void SizeCleanSessionDialog::setOwner(const Owner &owner)
{
    m_owner = owner;
    m_session->setPolicy(
        {owner.autoDelete, owner.limitText, owner.deletedStore, owner.learnedPath});
}

QString SizeCleanSessionDialog::statusText() const
{
    return m_panel0->text();
}

void SizeCleanSessionDialog::setStatusText(const QString &text)
{
    m_panel0->setText(text);
    emit statusTextChanged(text);
}

void SizeCleanSessionDialog::clearEntries()
{
    m_session->entries()->clear();
}

QList<int> SizeCleanSessionDialog::entryNumbers() const
{
    return m_session->entries()->numbers();
}

// Only a showing made by the program gets past the spontaneous test, so restoring a minimized
// window neither moves it nor starts a second session. The size is settled before the position,
// and the session starts last.
void SizeCleanSessionDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A window restored from its minimized state is not a new showing.
    if (event->spontaneous())
        return;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // A kept size is cut to the screen first and then raised to the minimum, so the minimum
        // wins. With 2500x100 kept, an area of 1920x1040 and a minimum of 300x150, the window
        // becomes 1920x150. When no size can be read, the present one stays.
        QSize kept;
        if (!m_sizeFile.isEmpty() && PositionFile(m_sizeFile).readSize(kSizeSection, &kept))
            resize(kept.boundedTo(area.size()).expandedTo(minimumSize()));
        // Needs the final size, since half of it is taken off the centre: a 563x281 window in a
        // 1920x1040 area at the origin goes to 959 - 281 = 678 and 519 - 140 = 379.
        move(area.center() - rect().center());
    }
    WindowPlacement::keepOnScreen(this);
    // One start per modal showing; no preview of the last session carries over.
    previewTimer->stop();
    guarded([this] { m_session->start(); });
}

// selectedRows() counts fully selected rows, which the SelectRows behaviour guarantees, and single
// selection leaves one at most.
int SizeCleanSessionDialog::selectedNumber() const
{
    const QModelIndexList selected = messageList->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return 0;
    return selected.first().data(SizeCleanEntries::NumberRole).toInt();
}

void SizeCleanSessionDialog::previewTick()
{
    previewTimer->stop();
    // Modal, shown without a nested wait: the session's requests and timers go on meanwhile.
    if (m_preview && !m_session->ending()) {
        m_preview->show();
        m_preview->raise();
        m_preview->activateWindow();
    }
}

// Runs at each opening, by mouse or by keyboard, because the selection may have changed since the
// last one.
void SizeCleanSessionDialog::contextMenuAboutToShow()
{
    const bool chosen = m_session->entries()->size() > 0 && selectedNumber() > 0;
    deleteMessageAction->setEnabled(chosen);
    previewMessageAction->setEnabled(chosen);
}

// Checks the selection itself, as the Delete key comes here without passing the menu's enabled
// state. A repeated press after the entry went finds 0 and does nothing.
void SizeCleanSessionDialog::deleteSelected()
{
    const int number = selectedNumber();
    if (number > 0)
        m_session->deleteByHand(number);
}

void SizeCleanSessionDialog::previewSelected()
{
    const int number = selectedNumber();
    if (number <= 0)
        return;
    m_session->preview(number);
    // Starting a running timer begins its wait anew: with the default 2000 ms, previews asked for
    // at 0 and 1500 ms lead to one showing at 3500 ms.
    previewTimer->start();
}

void SizeCleanSessionDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Delete) {
        guarded([this] { deleteSelected(); });
        return;
    }
    // Shift+F10, as the Menu key: the context menu at the selected entry.
    if ((event->modifiers() == Qt::ShiftModifier && event->key() == Qt::Key_F10) ||
        (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Menu)) {
        // Without a current entry the rectangle is invalid, and the menu opens at the list's top
        // left corner.
        const QRect at = messageList->visualRect(messageList->currentIndex());
        const QPoint pos = at.isValid() ? at.center() : QPoint(0, 0);
        contextMenu->popup(messageList->viewport()->mapToGlobal(pos));
        return;
    }
    // Taken before QDialog sees it, whose own handling of Escape would call reject() without the
    // question.
    if (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Escape) {
        guarded([this] { escapePressed(); });
        return;
    }
    QDialog::keyPressEvent(event);
}

void SizeCleanSessionDialog::escapePressed()
{
    // With 1 waiting the question ends in "the 1 msg deleted here.", with 3 in "the 3 msgs deleted
    // here."; with 0 the window closes unasked. A refusal leaves window and session as they are.
    const int waiting = m_session->deletionsToCommit();
    if (waiting > 0 &&
        !Dialogs::confirm(this, QStringLiteral("Close the window? The server then removes the ") +
                                    QString::number(waiting) +
                                    (waiting == 1 ? QStringLiteral(" msg deleted here.")
                                                  : QStringLiteral(" msgs deleted here."))))
        return;
    reject();
}

// Escape and the title bar's close button both arrive here through reject(). The visibility tests
// must come before QDialog::done(), which hides the window; for a window already hidden, no size
// is written and no session ended.
void SizeCleanSessionDialog::done(int result)
{
    if (isVisible() && !m_sizeFile.isEmpty())
        PositionFile(m_sizeFile).writeSize(kSizeSection, size());
    // The session ends with QUIT once the request in progress is done.
    if (isVisible() && !m_session->closing()) {
        // A preview still waiting for its tick must not open once the window is gone. The
        // closing() test above keeps end() from being called again for a session that is already
        // closing.
        previewTimer->stop();
        guarded([this] { m_session->end(); });
    }
    QDialog::done(result);
}
