#include "gui/senderswindow.h"

#include "filter/guard.h"
#include "filter/senderslist.h"
#include "gui/dialogs.h"
#include "gui/windowplacement.h"
#include "rules/headerblock.h"
#include "text/displaytext.h"

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// A header line can be long; the list shows its start, the export keeps it whole.
constexpr int MaxShownSender = 1000;
constexpr int SenderColumnWidth = 195;
constexpr int WhyColumnWidth = 150;

// Both columns hold text of the message's header: shown by the display rules. A why may quote
// a header field (a rule's subject text, say): its encoded words are shown decoded.
QString whyText(const SendersList::Row &row)
{
    return DisplayText::sanitized(decodeHeaderText(row.whys.join(QStringLiteral("; ")).toUtf8()),
                                  MaxShownSender);
}

} // namespace

SendersWindow::SendersWindow(SendersList *senders, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_senders(senders)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quell Mail \u2013 Senders list"));
    // Resizable; at first as large as the design's list, and at each showing widened to fit the
    // rows as far as the screen allows.
    setMinimumSize(200, 120);
    resize(289, 200);

    sendersView = new QTreeWidget(this);
    sendersView->setObjectName(QStringLiteral("ListView1"));
    sendersView->setAccessibleName(QStringLiteral("Senders"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 6, 6, 5);
    layout->addWidget(sendersView);
    // The third column says why each row's messages were taken: the rule or the list entry.
    sendersView->setColumnCount(3);
    sendersView->setHeaderLabels(
        {QStringLiteral("No msgs."), QStringLiteral("Sender:"), QStringLiteral("Why:")});
    // The count column keeps its whole caption with the desktop's font; the sender column
    // grows with its longest line and the list scrolls sideways, so no sender is cut short.
    sendersView->setColumnWidth(0, std::max(56, sendersView->header()->sectionSizeHint(0)));
    sendersView->setColumnWidth(1, SenderColumnWidth);
    sendersView->setColumnWidth(2, WhyColumnWidth);
    sendersView->setRootIsDecorated(false);
    sendersView->setItemsExpandable(false);
    sendersView->setSortingEnabled(false);
    sendersView->setUniformRowHeights(true);
    sendersView->header()->setStretchLastSection(false);
    sendersView->setSelectionMode(QAbstractItemView::SingleSelection);
    sendersView->setContextMenuPolicy(Qt::CustomContextMenu);

    contextMenu = new QMenu(this);
    contextMenu->setObjectName(QStringLiteral("PopupMenu1"));
    saveToFileAction = contextMenu->addAction(QStringLiteral("Save to file"));
    saveToFileAction->setObjectName(QStringLiteral("Savetofile1"));

    connect(sendersView, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        contextMenu->popup(sendersView->viewport()->mapToGlobal(pos));
    });
    connect(saveToFileAction, &QAction::triggered, this, [this] { saveToFile(); });
    if (m_senders)
        connect(m_senders, &SendersList::changed, this,
                [this] { guarded([this] { showRows(); }); });
    showRows();
}

void SendersWindow::showRows()
{
    const QList<SendersList::Row> rows = m_senders ? m_senders->rows() : QList<SendersList::Row>();
    if (rows.size() < m_shownCounts.size() ||
        sendersView->topLevelItemCount() != m_shownCounts.size()) {
        sendersView->clear();
        m_shownCounts.clear();
        m_shownWhys.clear();
    }
    for (qsizetype i = 0; i < m_shownCounts.size(); ++i) {
        if (m_shownCounts[i] != rows[i].count) {
            m_shownCounts[i] = rows[i].count;
            sendersView->topLevelItem(int(i))->setText(0, QString::number(rows[i].count));
        }
        // A row's whys only grow, so their number tells whether the text changed.
        if (m_shownWhys[i] != rows[i].whys.size()) {
            m_shownWhys[i] = int(rows[i].whys.size());
            sendersView->topLevelItem(int(i))->setText(2, whyText(rows[i]));
        }
    }
    QList<QTreeWidgetItem *> items;
    for (qsizetype i = m_shownCounts.size(); i < rows.size(); ++i) {
        const SendersList::Row &row = rows[i];
        const QString sender =
            DisplayText::fromBytes(row.sender.left(MaxShownSender * 4), MaxShownSender);
        items << new QTreeWidgetItem({QString::number(row.count), sender, whyText(row)});
        m_shownCounts << row.count;
        m_shownWhys << int(row.whys.size());
    }
    sendersView->addTopLevelItems(items);
    // Both columns fit their text, the count's caption included.
    sendersView->resizeColumnToContents(0);
    sendersView->setColumnWidth(
        0, std::max({56, sendersView->columnWidth(0), sendersView->header()->sectionSizeHint(0)}));
    sendersView->resizeColumnToContents(1);
    if (sendersView->columnWidth(1) < SenderColumnWidth)
        sendersView->setColumnWidth(1, SenderColumnWidth);
    sendersView->resizeColumnToContents(2);
    if (sendersView->columnWidth(2) < WhyColumnWidth)
        sendersView->setColumnWidth(2, WhyColumnWidth);
}

void SendersWindow::fitToRows()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QMargins m = layout()->contentsMargins();
    const int frame = 2 * sendersView->frameWidth();
    const int wanted = sendersView->columnWidth(0) + sendersView->columnWidth(1) +
                       sendersView->columnWidth(2) + frame +
                       sendersView->verticalScrollBar()->sizeHint().width() + m.left() + m.right();
    resize(std::clamp(wanted, width(), std::max(width(), area.width() * 2 / 3)), height());
}

void SendersWindow::showEvent(QShowEvent *event)
{
    fitToRows();
    QWidget::showEvent(event);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    WindowPlacement::keepOnScreen(this);
}

void SendersWindow::keyPressEvent(QKeyEvent *event)
{
    if ((event->modifiers() == Qt::ShiftModifier && event->key() == Qt::Key_F10) ||
        (event->modifiers() == Qt::NoModifier && event->key() == Qt::Key_Menu)) {
        const QRect at = sendersView->visualItemRect(sendersView->currentItem());
        contextMenu->popup(
            sendersView->viewport()->mapToGlobal(at.isValid() ? at.center() : QPoint(0, 0)));
        return;
    }
    QWidget::keyPressEvent(event);
}

void SendersWindow::saveToFile()
{
    guarded([this] {
        if (!m_senders)
            return;
        const QString path = Dialogs::saveFileName(this, &m_saveDialog);
        if (path.isEmpty())
            return;
        // Written whole from the bytes as received; a failure leaves the file as it was. The
        // whys go to a file of their own beside it, so the export's lines stay as they were.
        if (m_senders->writeExport(path))
            m_senders->writeWhyLog(SendersList::whyLogPath(path));
    });
}
