/*
 * Lists the logged deletions with a preview of the selected message, and restores, learns from,
 * saves or removes the kept copies. The store is opened on demand by openStore, and reload
 * rebuilds the list from it at each showing and after restores and removals. A list item carries
 * its row's id in column 0 under Qt::UserRole, and the actions on a selection work from that id.
 * Both ways of restoring get one target from restoreTarget and then go message by message through
 * restoreOne, which also teaches the learned score. BinOptionsDialog edits the same settings in
 * which restoreTarget remembers the place.
 */
#include "gui/deletedwindow.h"

#include "deleted/binsettings.h"
#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "deleted/restoretarget.h"
#include "files/durablefile.h"
#include "filter/guard.h"
#include "gui/dialogs.h"
#include "gui/windowplacement.h"
#include "learn/learnedscore.h"
#include "learn/learnedstep.h"
#include "learn/mailsource.h"
#include "rules/headerblock.h"
#include "settings/store.h"
#include "text/displaytext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSpinBox>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The parent owns the button, so callers need not delete it. The name becomes the object name and
// is read as Latin-1.
QPushButton *button(QWidget *parent, const char *name, const QString &caption)
{
    auto *b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

// A count with its noun in the right number: "1 msg", "2 msgs".
QString counted(qsizetype n, const QString &one, const QString &many)
{
    // Only 1 takes the singular, so an empty result reads "0 msgs".
    return QString::number(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}

// Falls back to user@host for a row without an account name. Either text is sanitized before it is
// shown.
QString accountText(const DeletedRow &r)
{
    return DisplayText::sanitized(r.accountName.isEmpty() ? r.user + QLatin1Char('@') + r.host
                                                          : r.accountName);
}

} // namespace

// The handlers use the store through a plain pointer, so it has to outlive the window. addTrusted
// may be empty; restoreSelected then offers no trusted entries.
DeletedWindow::DeletedWindow(DeletedStore *store,
                             std::function<void(const QByteArray &)> addTrusted, QWidget *parent)
    : QWidget(parent, Qt::Window), m_store(store), m_addTrusted(std::move(addTrusted))
{
    setObjectName(QStringLiteral("DeletedMessages"));
    setWindowTitle(QStringLiteral("Deleted messages"));
    resize(760, 480);

    m_searchEdit = new QLineEdit(this);
    m_searchEdit->setObjectName(QStringLiteral("DeletedSearch"));
    m_searchEdit->setPlaceholderText(QStringLiteral("Search From, Subject and why"));
    m_searchEdit->setClearButtonEnabled(true);

    m_rowsView = new QTreeWidget(this);
    m_rowsView->setObjectName(QStringLiteral("DeletedRows"));
    m_rowsView->setHeaderLabels({QStringLiteral("Date"), QStringLiteral("Account"),
                                 QStringLiteral("From"), QStringLiteral("Subject"),
                                 QStringLiteral("Why")});
    m_rowsView->setRootIsDecorated(false);
    m_rowsView->setUniformRowHeights(true);
    // Restore, "Not spam" and "Delete for good" take the whole selection; the preview and "Save as
    // .eml" take one row of it, the one selectedId returns.
    m_rowsView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The rows keep the order in which the store returns them.
    m_rowsView->setSortingEnabled(false);

    m_previewText = new QPlainTextEdit(this);
    m_previewText->setObjectName(QStringLiteral("DeletedPreview"));
    m_previewText->setReadOnly(true);
    m_previewText->setLineWrapMode(QPlainTextEdit::NoWrap);

    m_restoreButton = button(this, "DeletedRestore", QStringLiteral("Restore"));
    m_notSpamButton = button(this, "DeletedNotSpam", QStringLiteral("Not spam"));
    m_notSpamButton->setToolTip(QStringLiteral("The learned score takes the selected messages as "
                                               "wanted, without restoring them"));
    m_saveButton = button(this, "DeletedSave", QStringLiteral("Save as .eml"));
    m_deleteButton = button(this, "DeletedDelete", QStringLiteral("Delete for good"));
    m_emptyButton = button(this, "DeletedEmpty", QStringLiteral("Empty"));
    m_undoButton = button(this, "DeletedUndo", QStringLiteral("Undo last run"));
    m_optionsButton = button(this, "DeletedOptions", QStringLiteral("Options..."));
    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("DeletedStatus"));
    // The status shows paths and error texts. QLabel's automatic format could take such text for
    // markup, plain text shows it as it is.
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setText(QStringLiteral("POP3 cannot put a message back on the server: a "
                                          "restore writes it where your mail program reads it."));

    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(m_rowsView);
    splitter->addWidget(m_previewText);
    auto *buttons = new QHBoxLayout;
    for (QPushButton *b : {m_restoreButton, m_notSpamButton, m_saveButton, m_deleteButton,
                           m_emptyButton, m_undoButton, m_optionsButton})
        buttons->addWidget(b);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_searchEdit);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);
    layout->addWidget(m_statusLabel);

    connect(m_searchEdit, &QLineEdit::textChanged, this,
            [this] { guarded([this] { applySearch(); }); });
    connect(m_rowsView, &QTreeWidget::itemSelectionChanged, this,
            [this] { guarded([this] { showPreview(); }); });
    connect(m_restoreButton, &QPushButton::clicked, this,
            [this] { guarded([this] { restoreSelected(); }); });
    connect(m_notSpamButton, &QPushButton::clicked, this,
            [this] { guarded([this] { notSpamSelected(); }); });
    connect(m_saveButton, &QPushButton::clicked, this,
            [this] { guarded([this] { saveSelected(); }); });
    connect(m_deleteButton, &QPushButton::clicked, this,
            [this] { guarded([this] { deleteSelected(); }); });
    connect(m_emptyButton, &QPushButton::clicked, this,
            [this] { guarded([this] { emptyBin(); }); });
    connect(m_undoButton, &QPushButton::clicked, this,
            [this] { guarded([this] { undoLastRun(); }); });
    connect(m_optionsButton, &QPushButton::clicked, this,
            [this] { guarded([this] { showOptions(); }); });
}

void DeletedWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A spontaneous show event comes from the window system, for example when a minimized window
    // is restored. The window then stays where the user had it, but the rows are still read again
    // below.
    if (!event->spontaneous()) {
        // At its first showing in the middle of its screen; at every showing wholly on it.
        if (!m_placed) {
            m_placed = true;
            // Moves the window by the distance between the two centres, which takes the frame into
            // account. With the frame's centre at 400,300, the screen's at 959,519 and pos() at
            // 20,60, the shift is 559,219 and the new position 579,279.
            if (const QScreen *screen = WindowPlacement::screenOf(this))
                move(screen->availableGeometry().center() - frameGeometry().center() + pos());
        }
        WindowPlacement::keepOnScreen(this);
    }
    guarded([this] { reload(); });
}

// Callers go on only when this returns true. On failure the reason is already in the status line,
// so they return without a message of their own.
bool DeletedWindow::openStore()
{
    if (m_store->isOpen())
        return true;
    QString error;
    if (m_store->open(&error)) {
        // Shown only by the call that really opens the store; later calls return above and leave
        // the status text alone.
        if (const QString notice = m_store->recoveredNotice(); !notice.isEmpty())
            m_statusLabel->setText(DisplayText::sanitized(notice, 1000));
        return true;
    }
    m_statusLabel->setText(DisplayText::sanitized(error, 1000));
    return false;
}

void DeletedWindow::reload()
{
    // Read before clear(), which deletes the items. Of a selection of several rows only this one
    // is selected again.
    const qint64 keep = selectedId();
    // Emptied before the store is opened, so a failed opening leaves an empty list and not rows
    // from an earlier look.
    m_rowsView->clear();
    m_previewText->clear();
    if (!openStore())
        return;
    for (const DeletedRow &r : m_store->rows()) {
        auto *item = new QTreeWidgetItem(m_rowsView);
        item->setData(0, Qt::UserRole, r.id);
        item->setText(0, r.at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        item->setText(1, accountText(r));
        // As a person reads them: encoded words decoded; the search looks at these texts.
        item->setText(2, DisplayText::sanitized(decodeHeaderText(r.from)));
        item->setText(3, DisplayText::sanitized(decodeHeaderText(r.subject)));
        QString why = DisplayText::sanitized(r.why);
        // The file's presence and size only, for every row at each look: the whole check of its
        // bytes is the restore's.
        const QFileInfo copy(r.file);
        // The first case that fits wins. A restored message is only called restored, even if its
        // copy is gone since; the size is compared only for a file that exists. A row that
        // recorded 2048 bytes with a file of 1500 gets "(copy damaged)".
        if (r.restoredAt.isValid())
            why += QStringLiteral(" (restored)");
        else if (!r.hasCopy())
            why += r.copyRemoved ? QStringLiteral(" (copy removed)") : QStringLiteral(" (no copy)");
        else if (!copy.exists())
            why += QStringLiteral(" (copy missing)");
        else if (copy.size() != r.fileBytes)
            why += QStringLiteral(" (copy damaged)");
        item->setText(4, why);
        // Selecting the item raises itemSelectionChanged, and showPreview fills the preview
        // cleared above.
        if (r.id == keep)
            item->setSelected(true);
    }
    for (int c = 0; c < m_rowsView->columnCount(); ++c)
        m_rowsView->resizeColumnToContents(c);
    // New items start out visible, so the search text has to be applied again. This may also
    // deselect the row just selected, if it no longer matches.
    applySearch();
}

// Compares with the texts on display in From, Subject and Why, without regard to case; Date and
// Account are not searched. Since Why includes the notes added by reload, "copy missing" finds the
// rows whose file is gone. An empty or blank search shows every row.
void DeletedWindow::applySearch()
{
    const QString needle = m_searchEdit->text().trimmed();
    for (int i = 0; i < m_rowsView->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = m_rowsView->topLevelItem(i);
        const bool match = needle.isEmpty() ||
                           item->text(2).contains(needle, Qt::CaseInsensitive) ||
                           item->text(3).contains(needle, Qt::CaseInsensitive) ||
                           item->text(4).contains(needle, Qt::CaseInsensitive);
        item->setHidden(!match);
        // A hidden row must not stay selected, or Restore and Delete would act on messages the
        // user cannot see.
        if (!match)
            item->setSelected(false);
    }
}

// Returns 0 when nothing is selected, and callers take 0 as "no row". With several rows selected
// it is the first one in Qt's list of them.
qint64 DeletedWindow::selectedId() const
{
    const QList<QTreeWidgetItem *> selected = m_rowsView->selectedItems();
    return selected.isEmpty() ? 0 : selected.first()->data(0, Qt::UserRole).toLongLong();
}

void DeletedWindow::showPreview()
{
    // Cleared first, so each early return below leaves an empty preview and not the text of the
    // row before.
    m_previewText->clear();
    const qint64 id = selectedId();
    // A change of selection does not open the store; only a store that is already open is read.
    if (id == 0 || !m_store->isOpen())
        return;
    const std::optional<DeletedRow> row = m_store->row(id);
    if (!row)
        return;
    QByteArray bytes;
    QString error;
    // The reason takes the place of the text. A box here would interrupt the user at each
    // unreadable row while moving through the list.
    if (!m_store->messageBytes(*row, &bytes, &error)) {
        m_previewText->setPlainText(DisplayText::sanitized(error));
        return;
    }
    // Plain text line by line, each made safe: nothing is rendered, decoded or opened.
    QStringList lines;
    for (const QByteArray &line : MessageText::toLf(bytes).split('\n'))
        lines << DisplayText::fromBytes(line, 2000);
    // Comes after the kept lines, so the end of the preview is not mistaken for the end of the
    // message.
    if (row->copy == DeletedRow::Copy::Cut)
        lines << QStringLiteral("[cut: only the header and the first body lines were kept]");
    m_previewText->setPlainText(lines.join(QLatin1Char('\n')));
}

// Gets the place to restore into, from the settings or else from the user. Returns true with *path
// set; returns false, with *path untouched, when the user cancels or the place cannot be used.
bool DeletedWindow::restoreTarget(QString *path)
{
    BinSettings settings = BinSettings::load();
    QString target = settings.restoreTarget;
    QString error;
    RestoreTarget detected;
    // A stored place that is still recognized is used without asking. Otherwise the box opens with
    // the stored path in it, or with the home folder if none is stored.
    if (!target.isEmpty() && RestoreTarget::detect(target, &detected, &error)) {
        *path = target;
        return true;
    }
    QString typed = target.isEmpty() ? QDir::homePath() : target;
    if (!Dialogs::inputBox(this, QStringLiteral("Restore into"),
                           QStringLiteral("Folder (.eml files), Maildir or mbox file to restore "
                                          "into:"),
                           &typed))
        return false;
    // The box asks for a folder first: a place that does not exist is made as one. A new
    // Maildir or mbox file is chosen as such in the options.
    const bool exists = QFileInfo::exists(typed) || QFileInfo(typed).isSymLink();
    // QFileInfo::exists follows links and is false for a link whose target is gone. The isSymLink
    // test counts such a link as existing, so it is examined by detect and not handed to make.
    if (exists ? !RestoreTarget::detect(typed, &detected, &error)
               : !RestoreTarget::make(RestoreTarget::Kind::EmlFolder, typed, &detected, &error)) {
        Dialogs::showError(this, error);
        return false;
    }
    settings.restoreTarget = detected.path;
    // A failed save is reported but does not end the restore: the place just entered still serves
    // this time.
    try {
        settings.save();
    } catch (const StoreError &e) {
        Dialogs::showError(this, e.message);
    }
    *path = detected.path;
    return true;
}

// Restores one message and returns whether that worked; error is filled by the step that failed.
bool DeletedWindow::restoreOne(qint64 id, const QString &target, QString *error)
{
    RestoreTarget t;
    // Examined again for each message, so a place that goes away in the middle of a run is noticed
    // at the next one.
    if (!RestoreTarget::detect(target, &t, error))
        return false;
    QString written;
    if (!restoreFromStore(*m_store, id, t, &written, error))
        return false;
    // Restored means wanted after all; a score that cannot learn it costs the restore nothing.
    int learned = 0;
    // The learning has its own error text, which goes nowhere: the caller's error stays that of
    // the restore.
    QString learnError;
    learnWanted({id}, &learned, &learnError);
    return true;
}

// Teaches the score that these messages are wanted. Ids without a row or a readable copy are
// passed over, and *learned counts the rest: three ids with one copy missing give 2. The count is
// set before the learning itself, so it means something only when this returns true.
bool DeletedWindow::learnWanted(const QList<qint64> &ids, int *learned, QString *error)
{
    QList<LearnedScore::UserDecision> wanted;
    for (const qint64 id : ids) {
        const std::optional<DeletedRow> row = m_store->row(id);
        QByteArray bytes;
        QString copyError;
        if (row && m_store->messageBytes(*row, &bytes, &copyError))
            wanted.append({MailSource::headerOf(bytes), false});
    }
    *learned = int(wanted.size());
    return LearnedScore::learnInto(LearnedScore::defaultPath(), wanted, error);
}

// Only the learned score changes here: the rows and copies stay as they are, so the list is not
// loaded again.
void DeletedWindow::notSpamSelected()
{
    const QList<QTreeWidgetItem *> selected = m_rowsView->selectedItems();
    if (selected.isEmpty() || !openStore())
        return;
    QList<qint64> ids;
    for (QTreeWidgetItem *item : selected)
        ids << item->data(0, Qt::UserRole).toLongLong();
    int learned = 0;
    QString error;
    if (!learnWanted(ids, &learned, &error)) {
        Dialogs::showError(this, QStringLiteral("The learned score could not learn them: ") +
                                     DisplayText::sanitized(error, 1000));
        return;
    }
    // Zero is no failure of the learning: none of the selected messages had a copy that could be
    // read.
    m_statusLabel->setText(
        learned == 0 ? QStringLiteral("No copy of the selected messages is kept: nothing learned")
                     : counted(learned, QStringLiteral("msg"), QStringLiteral("msgs")) +
                           QStringLiteral(" learned as not spam"));
}

void DeletedWindow::restoreSelected()
{
    const QList<QTreeWidgetItem *> selected = m_rowsView->selectedItems();
    if (selected.isEmpty() || !openStore())
        return;
    // Asked once for the whole selection and before the first message, so a cancelled box leaves
    // everything as it was.
    QString target;
    if (!restoreTarget(&target))
        return;
    int restored = 0;
    QList<QByteArray> offers;
    for (QTreeWidgetItem *item : selected) {
        const qint64 id = item->data(0, Qt::UserRole).toLongLong();
        QString error;
        // A failure costs only this message; the loop goes on with the others, and the status
        // counts those that were restored.
        if (!restoreOne(id, target, &error)) {
            Dialogs::showError(this, DisplayText::sanitized(error, 1000));
            continue;
        }
        ++restored;
        const std::optional<DeletedRow> row = m_store->row(id);
        const QByteArray entry = row ? trustedEntryFor(*row) : QByteArray();
        // Five messages that give the same entry lead to one question, not five.
        if (!entry.isEmpty() && !offers.contains(entry))
            offers << entry;
    }
    m_statusLabel->setText(counted(restored, QStringLiteral("msg"), QStringLiteral("msgs")) +
                           QStringLiteral(" restored into ") + target);
    // The questions wait until all messages are restored, so no answer holds up or prevents a
    // restore.
    for (const QByteArray &entry : offers) {
        // Tested before the question, so the user is not asked when nothing could take the entry.
        if (m_addTrusted &&
            Dialogs::confirm(this, QStringLiteral("Add ") + DisplayText::fromBytes(entry) +
                                       QStringLiteral(" to the list as a trusted entry, so the "
                                                      "sender's mail is not deleted again?")))
            m_addTrusted(entry);
    }
    // Has to come after the loop, because it deletes the items that selected points to. It leaves
    // the status text set above, since the store is already open.
    reload();
}

// Writes one message, even if several rows are selected. The store's copy and its row are not
// changed.
void DeletedWindow::saveSelected()
{
    const qint64 id = selectedId();
    if (id == 0 || !openStore())
        return;
    const std::optional<DeletedRow> row = m_store->row(id);
    QByteArray bytes;
    QString error;
    if (!row || !m_store->messageBytes(*row, &bytes, &error)) {
        Dialogs::showError(this, DisplayText::sanitized(error));
        return;
    }
    FileDialogSpec spec;
    spec.filter = QStringLiteral("Mail messages (*.eml)");
    spec.defaultSuffix = QStringLiteral("eml");
    // The id makes the suggested name distinct for each row: row 42 is offered as deleted-42.eml.
    spec.fileName = QStringLiteral("deleted-%1.eml").arg(id);
    const QString path = Dialogs::saveFileName(this, &spec);
    if (path.isEmpty())
        return;
    // Mail messages have CRLF line ends in their standard form, so the file is written that way
    // whatever the stored copy uses.
    if (!DurableFile::writeWhole(path, MessageText::toCrLf(bytes), nullptr)) {
        Dialogs::showError(this, QStringLiteral("Cannot write ") + path);
        return;
    }
    m_statusLabel->setText(QStringLiteral("Saved as ") + path);
}

void DeletedWindow::deleteSelected()
{
    const QList<QTreeWidgetItem *> selected = m_rowsView->selectedItems();
    if (selected.isEmpty() || !openStore())
        return;
    // The number is that of the selected rows, including rows that have no copy left.
    if (!Dialogs::confirm(
            this,
            QStringLiteral("Delete the kept copy of ") +
                counted(selected.size(), QStringLiteral("msg"), QStringLiteral("msgs")) +
                (selected.size() == 1 ? QStringLiteral(" for good? The log keeps its row.")
                                      : QStringLiteral(" for good? The log keeps their rows."))))
        return;
    // Each copy is removed by itself: an error is shown and the next one is still tried.
    for (QTreeWidgetItem *item : selected) {
        QString error;
        if (!m_store->removeCopy(item->data(0, Qt::UserRole).toLongLong(), &error))
            Dialogs::showError(this, DisplayText::sanitized(error));
    }
    reload();
}

void DeletedWindow::emptyBin()
{
    if (!openStore())
        return;
    if (!Dialogs::confirm(this, QStringLiteral("Delete every kept copy for good? The log keeps "
                                               "its rows.")))
        return;
    QString error;
    // The null date names no cut-off, in keeping with the question about every kept copy. A
    // negative result means failure; 0 is a success and reads "0 copies removed".
    const int removed = m_store->purgeCopies(QDateTime(), &error);
    if (removed < 0)
        Dialogs::showError(this, DisplayText::sanitized(error));
    else
        m_statusLabel->setText(counted(removed, QStringLiteral("copy"), QStringLiteral("copies")) +
                               QStringLiteral(" removed"));
    // Also after a failure, so that the list shows what is left.
    reload();
}

// Works on the rows of the last run, whatever is selected or hidden by the search. Unlike
// restoreSelected, it offers no trusted entries.
void DeletedWindow::undoLastRun()
{
    if (!openStore())
        return;
    const qint64 run = m_store->lastRun();
    QList<qint64> ids;
    // Leaves out what cannot or need not be restored. In a run of five with one row without a copy
    // and two already restored, two are left, so a second click takes up only what the first could
    // not restore.
    for (const DeletedRow &r : m_store->runRows(run))
        if (r.hasCopy() && !r.restoredAt.isValid())
            ids << r.id;
    // Tested before the target is asked for, so the user does not choose a place for nothing.
    if (ids.isEmpty()) {
        m_statusLabel->setText(QStringLiteral("Nothing of the last run is left to restore"));
        return;
    }
    QString target;
    if (!restoreTarget(&target))
        return;
    int restored = 0;
    QStringList errors;
    for (qint64 id : ids) {
        QString error;
        if (restoreOne(id, target, &error))
            ++restored;
        else
            errors << error;
    }
    // One bad target can fail every message for the same reason, so only the first error is shown;
    // the status gives the number restored.
    if (!errors.isEmpty())
        Dialogs::showError(this, DisplayText::sanitized(errors.first(), 1000));
    m_statusLabel->setText(counted(restored, QStringLiteral("msg"), QStringLiteral("msgs")) +
                           QStringLiteral(" of the last run restored into ") + target);
    reload();
}

// The result of exec() is not needed, because the dialog's accept saves the settings itself.
// Nothing in the list depends on the dialog's return.
void DeletedWindow::showOptions()
{
    BinOptionsDialog dialog(this);
    dialog.load(BinSettings::load());
    dialog.exec();
}

BinOptionsDialog::BinOptionsDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DeletedOptionsDialog"));
    setWindowTitle(QStringLiteral("Deleted messages options"));
    m_keepCopiesBox = new QCheckBox(QStringLiteral("Keep a copy before every deletion"), this);
    m_keepCopiesBox->setObjectName(QStringLiteral("KeepCopies"));
    m_wholeLimitBox = new QSpinBox(this);
    m_wholeLimitBox->setObjectName(QStringLiteral("WholeLimit"));
    // Up to 1048576 KB, which is 1 GB. The total below has the same number in MB, which is 1 TB.
    m_wholeLimitBox->setRange(0, 1024 * 1024);
    m_wholeLimitBox->setSuffix(QStringLiteral(" KB"));
    m_retentionBox = new QSpinBox(this);
    m_retentionBox->setObjectName(QStringLiteral("RetentionDays"));
    m_retentionBox->setRange(0, 36500);
    m_retentionBox->setSuffix(QStringLiteral(" days"));
    m_totalSizeBox = new QSpinBox(this);
    m_totalSizeBox->setObjectName(QStringLiteral("TotalSize"));
    m_totalSizeBox->setRange(0, 1024 * 1024);
    m_totalSizeBox->setSuffix(QStringLiteral(" MB"));
    m_rowLimitBox = new QSpinBox(this);
    m_rowLimitBox->setObjectName(QStringLiteral("RowLimit"));
    m_rowLimitBox->setRange(0, BinSettings::MaxRowLimit);
    m_rowLimitBox->setSuffix(QStringLiteral(" rows"));
    m_restoreKindBox = new QComboBox(this);
    m_restoreKindBox->setObjectName(QStringLiteral("RestoreKind"));
    // The kind is kept as the item's data, and restoreKind and load go by that data. Captions and
    // order can therefore change without changing what is chosen.
    m_restoreKindBox->addItem(QStringLiteral("Folder (.eml files)"),
                              int(RestoreTarget::Kind::EmlFolder));
    m_restoreKindBox->addItem(QStringLiteral("Maildir"), int(RestoreTarget::Kind::Maildir));
    m_restoreKindBox->addItem(QStringLiteral("mbox file"), int(RestoreTarget::Kind::Mbox));
    m_restoreTargetEdit = new QLineEdit(this);
    m_restoreTargetEdit->setObjectName(QStringLiteral("RestoreTarget"));
    // A long path is shown whole in the tooltip, and the field is wide enough for most.
    m_restoreTargetEdit->setMinimumWidth(m_restoreTargetEdit->fontMetrics().averageCharWidth() *
                                         40);
    // Connected before load sets the text, so a stored path has its tooltip from the start. The
    // field is also the context object, so the connection ends with it.
    connect(m_restoreTargetEdit, &QLineEdit::textChanged, m_restoreTargetEdit,
            [edit = m_restoreTargetEdit](const QString &text) { edit->setToolTip(text); });
    m_browseButton = new QPushButton(QStringLiteral("&Browse..."), this);
    m_browseButton->setObjectName(QStringLiteral("RestoreBrowse"));
    connect(m_browseButton, &QPushButton::clicked, this, [this] { guarded([this] { browse(); }); });
    auto *restoreRow = new QHBoxLayout;
    restoreRow->addWidget(m_restoreKindBox);
    restoreRow->addWidget(m_restoreTargetEdit, 1);
    restoreRow->addWidget(m_browseButton);
    auto *form = new QFormLayout;
    form->addRow(m_keepCopiesBox);
    form->addRow(QStringLiteral("Whole message up to"), m_wholeLimitBox);
    form->addRow(QStringLiteral("Keep copies for"), m_retentionBox);
    form->addRow(QStringLiteral("Copies in all at most"), m_totalSizeBox);
    form->addRow(QStringLiteral("Log of deletions at most"), m_rowLimitBox);
    form->addRow(QStringLiteral("Restore into"), restoreRow);
    auto *box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Goes to the override below, which closes the dialog only after the place is made and the
    // settings are saved.
    connect(box, &QDialogButtonBox::accepted, this, &BinOptionsDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &BinOptionsDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(box);
}

void BinOptionsDialog::load(const BinSettings &s)
{
    // The boxes hold values to the ranges set in the constructor: a stored number beyond a range
    // appears as its limit, and OK then saves that limit.
    m_keepCopiesBox->setChecked(s.keepCopies);
    m_wholeLimitBox->setValue(int(s.wholeLimitKb));
    m_retentionBox->setValue(s.retentionDays);
    m_totalSizeBox->setValue(int(s.totalSizeMb));
    m_rowLimitBox->setValue(s.rowLimit);
    m_restoreTargetEdit->setText(s.restoreTarget);
    // Wide enough for the whole path as far as the screen allows, its start in view.
    const int wanted = m_restoreTargetEdit->fontMetrics().horizontalAdvance(s.restoreTarget) + 16;
    const QScreen *screen = WindowPlacement::screenOf(this);
    const int most = screen ? screen->availableGeometry().width() / 2 : 600;
    // With 7 pixels to an average character the least width is 280, and on a screen 1920 wide the
    // most is 960. A path of 700 pixels gets 716, one of 1200 is held at 960.
    m_restoreTargetEdit->setMinimumWidth(
        qBound(m_restoreTargetEdit->fontMetrics().averageCharWidth() * 40, wanted, most));
    m_restoreTargetEdit->setCursorPosition(0);
    // The kind of a place that exists is what it is.
    RestoreTarget found;
    QString error;
    // With no stored place, or one that is not recognized, the box stays at its current entry, at
    // first the folder of .eml files.
    if (!s.restoreTarget.isEmpty() && RestoreTarget::detect(s.restoreTarget, &found, &error))
        m_restoreKindBox->setCurrentIndex(m_restoreKindBox->findData(int(found.kind)));
}

RestoreTarget::Kind BinOptionsDialog::restoreKind() const
{
    return RestoreTarget::Kind(m_restoreKindBox->currentData().toInt());
}

void BinOptionsDialog::browse()
{
    const QString current = m_restoreTargetEdit->text().trimmed();
    const QString start = current.isEmpty() ? QDir::homePath() : current;
    QString chosen;
    // An mbox is a single file that may not exist yet, so it is named in a save dialog; the other
    // two kinds are folders.
    if (restoreKind() == RestoreTarget::Kind::Mbox) {
        FileDialogSpec spec{QStringLiteral("mbox files (*)"), QString(), start};
        chosen = Dialogs::saveFileName(this, &spec);
    } else {
        chosen = Dialogs::folderName(this, QStringLiteral("Restore into"), start);
    }
    // A cancelled dialog gives an empty name, and the field keeps its text. The choice only fills
    // the field; nothing is made or saved before OK.
    if (!chosen.isEmpty())
        m_restoreTargetEdit->setText(QDir::toNativeSeparators(chosen));
}

// Starts from a fresh BinSettings and not from the stored one, so a setting added without a
// control here would fall back to its default on OK. Trimming makes a field of blanks count as no
// place.
BinSettings BinOptionsDialog::settings() const
{
    BinSettings s;
    s.keepCopies = m_keepCopiesBox->isChecked();
    s.wholeLimitKb = m_wholeLimitBox->value();
    s.retentionDays = m_retentionBox->value();
    s.totalSizeMb = m_totalSizeBox->value();
    s.rowLimit = m_rowLimitBox->value();
    s.restoreTarget = m_restoreTargetEdit->text().trimmed();
    return s;
}

// Makes the place, saves, then closes. If either of the first two steps fails, the dialog stays
// open with its entries, so the user can correct them.
void BinOptionsDialog::accept()
{
    // A place that does not exist yet is made now, as the kind chosen beside it.
    BinSettings chosen = settings();
    // An empty field is allowed: no place is made, and the next restore asks for one.
    if (!chosen.restoreTarget.isEmpty()) {
        RestoreTarget target;
        QString error;
        if (!RestoreTarget::make(restoreKind(), chosen.restoreTarget, &target, &error)) {
            Dialogs::showError(this, DisplayText::sanitized(error, 1000));
            return;
        }
        // What is saved is the path the target reports, as restoreTarget does too, and not the
        // text as typed.
        chosen.restoreTarget = target.path;
    }
    try {
        chosen.save();
    } catch (const StoreError &e) {
        Dialogs::showError(this, e.message);
        return;
    }
    // The base class's version closes the dialog; an unqualified call would come back to this
    // method.
    QDialog::accept();
}
