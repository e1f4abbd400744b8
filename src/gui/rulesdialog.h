#pragma once

#include "filter/rulesdryrun.h"

#include <QDialog>
#include <QStringList>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

// The window "Rules": the lines of the rules file in order, with add, edit, remove and move,
// the presets, and "Test against the mailbox", a dry run that shows which messages each rule
// would take. Every change writes the file at once, whole; a change that cannot be written is
// undone and said. A rule that does not parse is refused with the reason (its text offered
// again to mend); a line in the file that does not parse is shown marked and is not used.
class RulesDialog : public QDialog
{
    Q_OBJECT
public:
    // Starts the rules and the list over the mailbox of the account in the main window, deleting
    // nothing, and calls done with the result once it has ended (maybe at once); set by the main
    // window.
    using Tester = std::function<void(
        const RuleSet &rules, const std::function<void(const RulesDryRun::Result &)> &done)>;

    explicit RulesDialog(QWidget *parent = nullptr);

    void setTester(Tester tester) { m_tester = std::move(tester); }
    // The authserv-id the authentication-results rules trust for the account in the main
    // window: shown, and changed through store (false: could not be stored). An empty account
    // name hides the field: a typed account has nowhere to keep it.
    using IdStore = std::function<bool(const QString &id)>;
    void setAuthservId(const QString &account, const QString &id, IdStore store);
    // Reads the file; false (with the reason shown) when it cannot be read: nothing is shown
    // then and nothing will be written over it.
    bool load(const QString &path);
    QString path() const { return m_path; }
    const QStringList &lines() const { return m_lines; }

    void addRule();
    void editRule();
    void removeRule();
    void moveUp();
    void moveDown();
    void addPreset(int index);
    // Starts the test; its result is shown when it has ended (testFinished).
    void testAgainstMailbox();
    bool testing() const { return m_testing; }

signals:
    void testFinished();

private:
    void showTestResult(const RuleSet &rules, const RulesDryRun::Result &result);
    bool askRule(const QString &caption, QString *text);
    bool commit(const QStringList &lines, int select);
    void refresh(int select);

    QListWidget *m_list;
    QPushButton *m_add;
    QPushButton *m_edit;
    QPushButton *m_remove;
    QPushButton *m_up;
    QPushButton *m_down;
    QPushButton *m_presets;
    QPushButton *m_test;
    QPushButton *m_close;
    QPlainTextEdit *m_results;
    QLabel *m_authservLabel;
    QLineEdit *m_authservEdit;
    QPushButton *m_authservSave;
    IdStore m_storeId;
    QString m_path;
    QStringList m_lines;
    bool m_loaded = false;
    Tester m_tester;
    bool m_testing = false;
};
