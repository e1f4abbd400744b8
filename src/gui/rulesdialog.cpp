/*
 * Edits the rules file through a copy of its lines in m_lines, whose indexes match the rows of the
 * list. Each change alters a further copy and hands it to commit(), which writes the file, adopts
 * the copy and rebuilds the list through refresh(). The editing methods do nothing until load()
 * has succeeded. The mailbox test runs beside this: it parses the lines into a rule set, passes
 * that to the tester and turns the result into text when the callback arrives.
 */
#include "rulesdialog.h"

#include "filter/guard.h"
#include "gui/dialogs.h"

#include "text/displaytext.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Blank lines count as comments too, so they are greyed in the list and accepted by askRule(). A
// rule with a '#' further along the line is not a comment here.
bool isComment(const QString &line)
{
    const QString t = line.trimmed();
    return t.isEmpty() || t.startsWith(QLatin1Char('#'));
}

} // namespace

RulesDialog::RulesDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("RulesDialog"));
    setWindowTitle(QStringLiteral("Rules"));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("rulesList"));
    auto button = [this](const char *name, const QString &caption) {
        auto *b = new QPushButton(caption, this);
        b->setObjectName(QLatin1String(name));
        // Buttons in a dialog are auto-default unless told otherwise, and Enter in the id field
        // could then press one of them.
        b->setAutoDefault(false);
        return b;
    };
    m_add = button("addRuleButton", QStringLiteral("&Add..."));
    m_edit = button("editRuleButton", QStringLiteral("&Edit..."));
    m_remove = button("removeRuleButton", QStringLiteral("&Remove"));
    m_up = button("moveUpButton", QStringLiteral("Move &up"));
    m_down = button("moveDownButton", QStringLiteral("Move &down"));
    m_presets = button("presetsButton", QStringLiteral("&Presets"));
    m_test = button("testRulesButton", QStringLiteral("&Test against the mailbox"));
    m_close = button("closeRulesButton", QStringLiteral("Close"));
    m_results = new QPlainTextEdit(this);
    m_results->setObjectName(QStringLiteral("testResults"));
    m_results->setReadOnly(true);
    m_results->setPlaceholderText(
        QStringLiteral("\"Test against the mailbox\" shows here which messages each rule would "
                       "take. Nothing is deleted."));

    m_authservLabel = new QLabel(this);
    m_authservLabel->setObjectName(QStringLiteral("authservIdLabel"));
    m_authservEdit = new QLineEdit(this);
    m_authservEdit->setObjectName(QStringLiteral("authservIdEdit"));
    m_authservEdit->setPlaceholderText(QStringLiteral("learned from the first field seen"));
    m_authservSave = button("authservIdSaveButton", QStringLiteral("&Save id"));
    // The id row stays hidden until setAuthservId() is given an account name.
    for (QWidget *w :
         std::initializer_list<QWidget *>{m_authservLabel, m_authservEdit, m_authservSave})
        w->hide();
    // Without a store function the click does nothing; the error is shown only when the store
    // returns false.
    connect(m_authservSave, &QPushButton::clicked, this, [this] {
        if (m_storeId && !m_storeId(m_authservEdit->text().trimmed()))
            Dialogs::showError(this, QStringLiteral("The authserv-id could not be stored."));
    });

    auto *presetMenu = new QMenu(m_presets);
    presetMenu->setObjectName(QStringLiteral("presetsMenu"));
    // The index is captured by value, so each action keeps its own preset number for addPreset().
    for (int i = 0; i < rulePresets().size(); ++i) {
        QAction *a = presetMenu->addAction(rulePresets().at(i).title);
        a->setObjectName(QStringLiteral("preset%1").arg(i));
        connect(a, &QAction::triggered, this, [this, i] { addPreset(i); });
    }
    m_presets->setMenu(presetMenu);

    auto *buttons = new QVBoxLayout;
    for (QPushButton *b : {m_add, m_edit, m_remove, m_up, m_down, m_presets})
        buttons->addWidget(b);
    buttons->addStretch();
    auto *top = new QHBoxLayout;
    top->addWidget(m_list, 1);
    top->addLayout(buttons);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(m_test);
    bottom->addStretch();
    bottom->addWidget(m_close);
    auto *provider = new QHBoxLayout;
    provider->addWidget(m_authservLabel);
    provider->addWidget(m_authservEdit, 1);
    provider->addWidget(m_authservSave);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(provider);
    layout->addWidget(m_results, 1);
    layout->addLayout(bottom);
    resize(760, 600);

    connect(m_add, &QPushButton::clicked, this, &RulesDialog::addRule);
    connect(m_edit, &QPushButton::clicked, this, &RulesDialog::editRule);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &RulesDialog::editRule);
    connect(m_remove, &QPushButton::clicked, this, &RulesDialog::removeRule);
    connect(m_up, &QPushButton::clicked, this, &RulesDialog::moveUp);
    connect(m_down, &QPushButton::clicked, this, &RulesDialog::moveDown);
    connect(m_test, &QPushButton::clicked, this, &RulesDialog::testAgainstMailbox);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
}

void RulesDialog::setAuthservId(const QString &account, const QString &id, IdStore store)
{
    // Replaced together with the id, so the Save button uses the store that came with the text now
    // shown.
    m_storeId = std::move(store);
    const bool shown = !account.isEmpty();
    m_authservLabel->setText(QStringLiteral("Provider's authserv-id for ") +
                             DisplayText::sanitized(account, 60) + QLatin1Char(':'));
    m_authservEdit->setText(id);
    for (QWidget *w :
         std::initializer_list<QWidget *>{m_authservLabel, m_authservEdit, m_authservSave})
        w->setVisible(shown);
}

bool RulesDialog::load(const QString &path)
{
    m_path = path;
    QString error;
    QStringList lines;
    // After a failed read m_lines is empty and m_loaded is false. The editing methods check that
    // flag, so the empty list cannot be written over a file that was not read.
    m_loaded = RulesFile::read(path, &lines, &error);
    m_lines = m_loaded ? lines : QStringList();
    refresh(0);
    for (QPushButton *b : {m_add, m_edit, m_remove, m_up, m_down, m_presets, m_test})
        b->setEnabled(m_loaded);
    // Corrects the loop above for this one button: a test still running keeps it disabled even
    // after a fresh load.
    m_test->setEnabled(m_loaded && !m_testing);
    if (!m_loaded)
        Dialogs::showError(this, QStringLiteral("The rules file ") + DisplayText::sanitized(path) +
                                     QStringLiteral(" cannot be read: ") + error);
    return m_loaded;
}

void RulesDialog::refresh(int select)
{
    m_list->clear();
    QList<RuleSet::Error> errors;
    // Parsed here for the errors alone; the returned rule set is dropped.
    RuleSet::parse(m_lines, &errors);
    for (int i = 0; i < m_lines.size(); ++i) {
        QString shown = m_lines.at(i);
        for (const RuleSet::Error &e : errors) {
            if (e.line == i + 1)
                shown += QStringLiteral("    (not used: ") + e.message + QLatin1Char(')');
        }
        auto *item = new QListWidgetItem(shown, m_list);
        // The comment test comes first, so a comment is grey in any case. For other lines, a shown
        // text longer than the file's line means that a mark was added, and the row turns red.
        if (isComment(m_lines.at(i)))
            item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
        else if (shown.size() != m_lines.at(i).size())
            item->setForeground(Qt::red);
    }
    // The wanted row is clamped to the list: after the last of three lines is removed, select is 2
    // and row 1 becomes current. An empty list has no current row.
    if (!m_lines.isEmpty())
        m_list->setCurrentRow(qBound(0, select, int(m_lines.size()) - 1));
}

// Writes first and adopts afterwards, so after a failed write m_lines and the list still hold the
// earlier lines. Callers therefore pass a changed copy and never alter m_lines themselves.
bool RulesDialog::commit(const QStringList &lines, int select)
{
    QString error;
    if (!RulesFile::write(m_path, lines, &error)) {
        Dialogs::showError(this, QStringLiteral("The rules file could not be written: ") + error);
        return false;
    }
    m_lines = lines;
    refresh(select);
    return true;
}

// The text is both the starting value and the answer. A refused rule stays in it for the next
// round of the loop, which ends with a usable line or when the input box returns false.
bool RulesDialog::askRule(const QString &caption, QString *text)
{
    while (Dialogs::inputBox(this, caption,
                             QStringLiteral("Rule (for example: delete if spam-flag):"), text)) {
        Rule rule;
        QString error;
        if (isComment(*text) || RuleSet::parseRule(*text, &rule, &error))
            return true;
        Dialogs::showError(this, QStringLiteral("This rule cannot be used: ") + error);
    }
    return false;
}

void RulesDialog::addRule()
{
    QString text;
    if (!m_loaded || !askRule(QStringLiteral("Add rule"), &text))
        return;
    // The new line goes below the current row, or at the end when no row is current: with row 1
    // current it is inserted at index 2.
    const int at = m_list->currentRow() < 0 ? int(m_lines.size()) : m_list->currentRow() + 1;
    QStringList lines = m_lines;
    lines.insert(at, text);
    commit(lines, at);
}

void RulesDialog::editRule()
{
    const int row = m_list->currentRow();
    if (!m_loaded || row < 0)
        return;
    QString text = m_lines.at(row);
    if (!askRule(QStringLiteral("Edit rule"), &text))
        return;
    QStringList lines = m_lines;
    lines[row] = text;
    commit(lines, row);
}

void RulesDialog::removeRule()
{
    const int row = m_list->currentRow();
    if (!m_loaded || row < 0)
        return;
    QStringList lines = m_lines;
    lines.removeAt(row);
    // The same row number now means the line that followed the removed one, so the selection moves
    // on to it.
    commit(lines, row);
}

void RulesDialog::moveUp()
{
    const int row = m_list->currentRow();
    // Covers both the first row and no current row, which is -1.
    if (!m_loaded || row <= 0)
        return;
    QStringList lines = m_lines;
    lines.swapItemsAt(row, row - 1);
    commit(lines, row - 1);
}

void RulesDialog::moveDown()
{
    const int row = m_list->currentRow();
    if (!m_loaded || row < 0 || row + 1 >= m_lines.size())
        return;
    QStringList lines = m_lines;
    lines.swapItemsAt(row, row + 1);
    // The selection follows the moved line, so repeated clicks carry the same rule further down.
    commit(lines, row + 1);
}

void RulesDialog::addPreset(int index)
{
    if (!m_loaded || index < 0 || index >= rulePresets().size())
        return;
    const RulePreset &preset = rulePresets().at(index);
    // A preset is appended at the end whatever row is current, with its title behind a '#' on the
    // same line.
    QStringList lines = m_lines;
    lines << preset.rule + QStringLiteral("   # ") + preset.title;
    commit(lines, int(lines.size()) - 1);
}

void RulesDialog::testAgainstMailbox()
{
    if (!m_tester)
        return;
    if (m_testing)
        return;
    // The test uses the lines as they are now. The callback holds its own copy of this rule set,
    // so edits made during the run cannot shift the rule indexes or line numbers in the report.
    const RuleSet rules = RuleSet::parse(m_lines);
    m_results->setPlainText(QStringLiteral("Testing, nothing is deleted..."));
    // Set before the tester is called, because the tester may call back at once; set afterwards,
    // the flag would stay true and block later tests.
    m_testing = true;
    m_test->setEnabled(false);
    // The dialog can be deleted while the test runs; the guarded pointer is then null and the
    // callback returns without touching it.
    const QPointer<RulesDialog> self = this;
    m_tester(rules, [self, rules](const RulesDryRun::Result &result) {
        if (!self)
            return;
        self->m_testing = false;
        // Reads m_loaded again, since another load() may have failed during the test.
        self->m_test->setEnabled(self->m_loaded);
        guarded([&] { self->showTestResult(rules, result); });
        emit self->testFinished();
    });
}

void RulesDialog::showTestResult(const RuleSet &rules, const RulesDryRun::Result &result)
{
    if (!result.ok) {
        m_results->setPlainText(QStringLiteral("The test could not run: ") +
                                DisplayText::sanitized(result.error));
        return;
    }
    QString text;
    // First part: for each rule, the numbers of the messages it is true for. A message can appear
    // under several rules, while the second part gives its single decision.
    for (int r = 0; r < rules.size(); ++r) {
        QStringList taken;
        for (const RulesDryRun::Row &row : result.rows) {
            // value() returns a default instead of reading out of range when a row holds no result
            // for this rule.
            if (row.rules.value(r) == Truth::True)
                taken << QString::number(row.number);
        }
        // The number is filled in first and the two texts in one call, so a "%3" inside a rule's
        // text is not taken for a placeholder.
        text += QStringLiteral("line %1: %2\n    fires on %3\n")
                    .arg(rules.at(r).line)
                    .arg(rules.at(r).text, taken.isEmpty() ? QStringLiteral("no message")
                                                           : QStringLiteral("messages ") +
                                                                 taken.join(QStringLiteral(", ")));
    }
    int deletes = 0;
    text += QStringLiteral("\nEach message (nothing was deleted):\n");
    for (const RulesDryRun::Row &row : result.rows) {
        // An unreadable message gets its own line and skips the count of deletes, but still
        // belongs to the total: with 5 rows, 1 of them unreadable and a count of 2, the last line
        // says "2 of 5".
        if (row.unreadable) {
            text += QStringLiteral("%1  kept, unreadable: %2\n")
                        .arg(row.number)
                        .arg(DisplayText::sanitized(row.decision.why));
            continue;
        }
        const Decision &d = row.decision;
        deletes += d.deletes();
        const char *action = d.action == Decision::Action::Delete ? "delete"
                             : d.action == Decision::Action::Ask  ? "ask"
                                                                  : "keep";
        // Sender and subject come from the mail and may contain "%4" or "%5"; passing the four
        // texts in one call keeps such text as it is.
        text += QStringLiteral("%1  %2  %3  %4  [%5]\n")
                    .arg(row.number)
                    .arg(QLatin1String(action), DisplayText::sanitized(row.from, 60),
                         DisplayText::sanitized(row.subject, 60), d.why);
    }
    text += QStringLiteral("\n%1 of %2 messages would be deleted or asked about.")
                .arg(deletes)
                .arg(result.rows.size());
    m_results->setPlainText(text);
}
