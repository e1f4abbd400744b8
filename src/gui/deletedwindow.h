#pragma once

#include "deleted/restoretarget.h"

#include <QByteArray>
#include <QDialog>
#include <QWidget>

#include <functional>

class DeletedStore;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;
struct BinSettings;

// "Deleted messages": the copies kept before deletions and the log of why. Rows newest first
// (date, account, From, Subject, why), a search over From, Subject and why, a preview of the
// kept copy as plain text (never rendered, nothing fetched, no attachment opened), and the
// commands Restore, Save as .eml, Delete for good, Empty and "Undo last run" (restores every
// message of the most recent run). POP3 cannot put a message back on the server: a restore
// writes it into the "Restore into" place (a folder, a Maildir or an mbox file), asked once
// and kept in the settings. When a list entry caused the deletion, the restore offers to add
// the sender as a trusted "*" entry through addTrusted. Every box goes through Dialogs.
// Controls by objectName: DeletedSearch, DeletedRows (an item's data in column 0,
// Qt::UserRole, is its row's id), DeletedPreview, DeletedStatus and the buttons DeletedRestore,
// DeletedNotSpam, DeletedSave, DeletedDelete, DeletedEmpty, DeletedUndo, DeletedOptions.
class DeletedWindow : public QWidget
{
    Q_OBJECT
public:
    // store is not owned and outlives the window. addTrusted adds an entry to the spammer list
    // and saves it.
    DeletedWindow(DeletedStore *store, std::function<void(const QByteArray &)> addTrusted,
                  QWidget *parent = nullptr);

    // Reads the rows again (after a run, at every showing).
    void reload();
    void restoreSelected();
    void notSpamSelected();
    void saveSelected();
    void deleteSelected();
    void emptyBin();
    void undoLastRun();
    void showOptions();

protected:
    void showEvent(QShowEvent *event) override;

private:
    qint64 selectedId() const;
    void showPreview();
    void applySearch();
    // The place to restore into, asked and stored when none is; false when the user cancels.
    bool restoreTarget(QString *path);
    bool restoreOne(qint64 id, const QString &target, QString *error);
    // The learned score takes these messages (their kept copies' header blocks) as wanted;
    // false with *error when its file cannot be read or written. *learned: how many had a copy.
    bool learnWanted(const QList<qint64> &ids, int *learned, QString *error);
    bool openStore();

    QLineEdit *m_searchEdit;
    QTreeWidget *m_rowsView; // the item's data (column 0, Qt::UserRole) is the row's id
    QPlainTextEdit *m_previewText;
    QPushButton *m_restoreButton;
    QPushButton *m_notSpamButton; // teaches the learned score the selected messages are wanted
    QPushButton *m_saveButton;
    QPushButton *m_deleteButton;
    QPushButton *m_emptyButton;
    QPushButton *m_undoButton;
    QPushButton *m_optionsButton;
    QLabel *m_statusLabel;
    DeletedStore *m_store;
    std::function<void(const QByteArray &)> m_addTrusted;
    bool m_placed = false; // placed at its first showing
};

// The bin's options: keep copies, the whole-message limit, the retention, the total size, the
// log's row limit and the "Restore into" place, kept in the store under the program's key.
// Controls by objectName: KeepCopies, WholeLimit, RetentionDays, TotalSize, RowLimit,
// RestoreKind, RestoreTarget, RestoreBrowse.
class BinOptionsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit BinOptionsDialog(QWidget *parent = nullptr);

    void load(const BinSettings &settings);
    RestoreTarget::Kind restoreKind() const;
    void browse();
    BinSettings settings() const;
    // OK: makes a missing "Restore into" place as its kind, then stores the settings; a place
    // that cannot be made or a store that cannot be written says so and keeps the dialog.
    void accept() override;

private:
    QCheckBox *m_keepCopiesBox;
    QSpinBox *m_wholeLimitBox;   // KB
    QSpinBox *m_retentionBox;    // days
    QSpinBox *m_totalSizeBox;    // MB
    QSpinBox *m_rowLimitBox;     // log rows kept after their copies are gone
    QComboBox *m_restoreKindBox; // what a missing "Restore into" place is made as
    QLineEdit *m_restoreTargetEdit;
    QPushButton *m_browseButton; // chooses the place: a folder, or an mbox file
};
