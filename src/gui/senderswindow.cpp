#include "gui/senderswindow.h"

#include "filter/guard.h"
#include "filter/senderslist.h"
#include "gui/dialogs.h"

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTreeWidget>

#include <algorithm>

namespace {
// A header line can be long; the list shows its start, the export keeps it whole.
constexpr int MaxShownSender = 1000;
constexpr int SenderColumnWidth = 195;

} // namespace

TForm1::TForm1(SendersList *senders, FileDialogSpec *saveDialog, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_senders(senders), m_saveDialog(saveDialog)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quell Mail"));
    setFixedSize(289, 200);

    // Memo1 lies under the list view and is never shown.
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(5, 6, 278, 189);
    Memo1->hide();

    ListView1 = new QTreeWidget(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setGeometry(5, 6, 278, 189);
    ListView1->setColumnCount(2);
    ListView1->setHeaderLabels({QStringLiteral("No msgs."), QStringLiteral("Sender:")});
    // The count column keeps its whole caption with the desktop's font; the sender column
    // grows with its longest line and the list scrolls sideways, so no sender is cut short.
    ListView1->setColumnWidth(0, std::max(56, ListView1->header()->sectionSizeHint(0)));
    ListView1->setColumnWidth(1, SenderColumnWidth);
    ListView1->setRootIsDecorated(false);
    ListView1->setItemsExpandable(false);
    ListView1->setSortingEnabled(false);
    ListView1->setUniformRowHeights(true);
    ListView1->header()->setStretchLastSection(false);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Savetofile1 = PopupMenu1->addAction(QStringLiteral("Save to file"));
    Savetofile1->setObjectName(QStringLiteral("Savetofile1"));

    connect(ListView1, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1->popup(ListView1->viewport()->mapToGlobal(pos));
    });
    connect(Savetofile1, &QAction::triggered, this, [this] { Savetofile1Click(); });
    if (m_senders)
        connect(m_senders, &SendersList::changed, this,
                [this] { guarded([this] { showRows(); }); });
    showRows();
}

void TForm1::showRows()
{
    const QList<SendersList::Row> rows = m_senders ? m_senders->rows() : QList<SendersList::Row>();
    if (rows.size() < m_shownCounts.size() ||
        ListView1->topLevelItemCount() != m_shownCounts.size()) {
        ListView1->clear();
        m_shownCounts.clear();
    }
    for (qsizetype i = 0; i < m_shownCounts.size(); ++i) {
        if (m_shownCounts[i] != rows[i].count) {
            m_shownCounts[i] = rows[i].count;
            ListView1->topLevelItem(int(i))->setText(0, QString::number(rows[i].count));
        }
    }
    QList<QTreeWidgetItem *> items;
    for (qsizetype i = m_shownCounts.size(); i < rows.size(); ++i) {
        const SendersList::Row &row = rows[i];
        QString sender = QString::fromLocal8Bit(row.sender.left(MaxShownSender * 4));
        if (sender.size() > MaxShownSender)
            sender.truncate(MaxShownSender);
        items << new QTreeWidgetItem({QString::number(row.count), sender});
        m_shownCounts << row.count;
    }
    ListView1->addTopLevelItems(items);
    ListView1->resizeColumnToContents(1);
    if (ListView1->columnWidth(1) < SenderColumnWidth)
        ListView1->setColumnWidth(1, SenderColumnWidth);
}

void TForm1::FormShow() {}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormShow();
}

void TForm1::Savetofile1Click()
{
    guarded([this] {
        if (!m_senders || !m_saveDialog)
            return;
        const QString path = Dialogs::saveFileName(this, m_saveDialog);
        if (path.isEmpty())
            return;
        const QByteArray text = m_senders->exportText();
        Memo1->setPlainText(QString::fromLocal8Bit(text));
        // Written whole from the bytes as received; a failure leaves the file as it was.
        m_senders->writeExport(path);
    });
}
