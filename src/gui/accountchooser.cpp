#include "gui/accountchooser.h"

#include "filter/guard.h"
#include "settings/accounts.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTimer>

AccountChooser::AccountChooser(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Accounts"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint |
                   Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(160, 36);

    accountCombo = new QComboBox(this);
    accountCombo->setObjectName(QStringLiteral("ComboBox1"));
    accountCombo->setEditable(true);
    accountCombo->setInsertPolicy(QComboBox::NoInsert);
    accountCombo->setGeometry(7, 6, 145, accountCombo->sizeHint().height());
    accountCombo->setEditText(QStringLiteral("Accounts"));

    m_lister = [] { return Accounts::accountNames(); };

    // A pick from the list and a typed key both change the edit text.
    connect(accountCombo, &QComboBox::editTextChanged, this, [this] {
        if (!m_filling)
            guarded([this] { accountChosen(); });
    });
}

void AccountChooser::onShown()
{
    if (m_main) {
        move(m_main->x() - 20, m_main->y() + 80);
        m_main->setEnabled(false);
    }
}

void AccountChooser::onActivated()
{
    m_filling = true;
    const auto done = qScopeGuard([this] { m_filling = false; });
    accountCombo->clear();
    accountCombo->setEditText(QStringLiteral("Accounts"));
    if (m_lister)
        accountCombo->addItems(m_lister());
    // Adding items must not pick one: the field keeps "Accounts".
    accountCombo->setCurrentIndex(-1);
    accountCombo->setEditText(QStringLiteral("Accounts"));
}

void AccountChooser::accountChosen()
{
    const QString name = accountCombo->currentText();
    if (m_chooser)
        m_chooser(name);
    if (m_main)
        m_main->setEnabled(true);
    close();
}

void AccountChooser::onClosed()
{
    if (m_main)
        m_main->setEnabled(true);
}

void AccountChooser::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    guarded([this] { onShown(); });
}

void AccountChooser::closeEvent(QCloseEvent *event)
{
    guarded([this] { onClosed(); });
    QDialog::closeEvent(event);
}

// Escape and the dialog's own ends close it too.
void AccountChooser::done(int result)
{
    guarded([this] { onClosed(); });
    QDialog::done(result);
}

bool AccountChooser::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
        guarded([this] { onActivated(); });
    // Some window managers offer minimising all the same; minimised, the chooser would leave
    // the main window disabled and nothing to return to, so it stays up.
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        QTimer::singleShot(0, this,
                           [this] { setWindowState(windowState() & ~Qt::WindowMinimized); });
    return QDialog::event(event);
}
