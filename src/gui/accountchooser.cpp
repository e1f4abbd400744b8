#include "gui/accountchooser.h"

#include "filter/guard.h"
#include "settings/accounts.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTimer>

TForm2::TForm2(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Accounts"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint |
                   Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(160, 36);

    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setEditable(true);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setGeometry(7, 6, 145, ComboBox1->sizeHint().height());
    ComboBox1->setEditText(QStringLiteral("Accounts"));

    m_lister = [] { return Accounts::accountNames(); };

    // A pick from the list and a typed key both change the edit text.
    connect(ComboBox1, &QComboBox::editTextChanged, this, [this] {
        if (!m_filling)
            guarded([this] { ComboBox1Change(); });
    });
}

void TForm2::FormShow()
{
    if (m_main) {
        move(m_main->x() - 20, m_main->y() + 80);
        m_main->setEnabled(false);
    }
}

void TForm2::FormActivate()
{
    m_filling = true;
    const auto done = qScopeGuard([this] { m_filling = false; });
    ComboBox1->clear();
    ComboBox1->setEditText(QStringLiteral("Accounts"));
    if (m_lister)
        ComboBox1->addItems(m_lister());
    // Adding items must not pick one: the field keeps "Accounts".
    ComboBox1->setCurrentIndex(-1);
    ComboBox1->setEditText(QStringLiteral("Accounts"));
}

void TForm2::ComboBox1Change()
{
    const QString name = ComboBox1->currentText();
    if (m_chooser)
        m_chooser(name);
    if (m_main)
        m_main->setEnabled(true);
    close();
}

void TForm2::FormClose()
{
    if (m_main)
        m_main->setEnabled(true);
}

void TForm2::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    guarded([this] { FormShow(); });
}

void TForm2::closeEvent(QCloseEvent *event)
{
    guarded([this] { FormClose(); });
    QDialog::closeEvent(event);
}

// Escape and the dialog's own ends close it too.
void TForm2::done(int result)
{
    guarded([this] { FormClose(); });
    QDialog::done(result);
}

bool TForm2::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
        guarded([this] { FormActivate(); });
    // Some window managers offer minimising all the same; minimised, the chooser would leave
    // the main window disabled and nothing to return to, so it stays up.
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        QTimer::singleShot(0, this,
                           [this] { setWindowState(windowState() & ~Qt::WindowMinimized); });
    return QDialog::event(event);
}
