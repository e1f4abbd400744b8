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
class DeletedWindow : public QWidget
{
    Q_OBJECT
public:
    // store is not owned and outlives the window. addTrusted adds an entry to the spammer list
    // and saves it.
    DeletedWindow(DeletedStore *store, std::function<void(const QByteArray &)> addTrusted,
                  QWidget *parent = nullptr);

    QLineEdit *searchEdit;
    QTreeWidget *rowsView; // the item's data (column 0, Qt::UserRole) is the row's id
    QPlainTextEdit *previewText;
    QPushButton *restoreButton;
    QPushButton *notSpamButton; // teaches the learned score the selected messages are wanted
    QPushButton *saveButton;
    QPushButton *deleteButton;
    QPushButton *emptyButton;
    QPushButton *undoButton;
    QPushButton *optionsButton;
    QLabel *statusLabel;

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

    DeletedStore *m_store;
    std::function<void(const QByteArray &)> m_addTrusted;
    bool m_placed = false; // placed at its first showing
};

// The bin's options: keep copies, the whole-message limit, the retention, the total size, the
// log's row limit and the "Restore into" place, kept in the store under the program's key.
class BinOptionsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit BinOptionsDialog(QWidget *parent = nullptr);

    QCheckBox *keepCopiesBox;
    QSpinBox *wholeLimitBox;   // KB
    QSpinBox *retentionBox;    // days
    QSpinBox *totalSizeBox;    // MB
    QSpinBox *rowLimitBox;     // log rows kept after their copies are gone
    QComboBox *restoreKindBox; // what a missing "Restore into" place is made as
    QLineEdit *restoreTargetEdit;
    QPushButton *browseButton; // chooses the place: a folder, or an mbox file

    void load(const BinSettings &settings);
    RestoreTarget::Kind restoreKind() const;
    void browse();
    BinSettings settings() const;
    // OK: makes a missing "Restore into" place as its kind, then stores the settings; a place
    // that cannot be made or a store that cannot be written says so and keeps the dialog.
    void accept() override;
};
