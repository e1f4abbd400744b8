#include "gui/accountchooser.h"

#include "gui/windowplacement.h"

#include "filter/guard.h"
#include "settings/accounts.h"
#include "text/displaytext.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QScopedValueRollback>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace {

// The account names, picked, never typed: a typed key or the wheel only moves the selection to
// a name (type-ahead); a pick in the open list, or Enter on a name, is the choice.
class AccountList : public QComboBox
{
public:
    explicit AccountList(QWidget *parent) : QComboBox(parent)
    {
        connect(this, &QComboBox::activated, this, [this] {
            if (!m_moving && onChosen)
                onChosen();
        });
    }
    std::function<void()> onChosen;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            currentIndex() >= 0) {
            if (onChosen)
                onChosen();
            return;
        }
        const QScopedValueRollback moving(m_moving, true);
        QComboBox::keyPressEvent(event);
    }
    void wheelEvent(QWheelEvent *event) override
    {
        const QScopedValueRollback moving(m_moving, true);
        QComboBox::wheelEvent(event);
    }

private:
    bool m_moving = false;
};

} // namespace

AccountChooser::AccountChooser(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Accounts"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint |
                   Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto *list = new AccountList(this);
    accountCombo = list;
    accountCombo->setObjectName(QStringLiteral("ComboBox1"));
    accountCombo->setAccessibleName(QStringLiteral("Accounts"));
    accountCombo->setPlaceholderText(QStringLiteral("Accounts"));
    accountCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(7, 6, 7, 6);
    layout->addWidget(accountCombo, 0, Qt::AlignTop);
    fitToContents();

    m_lister = [] { return Accounts::accountNames(); };
    list->onChosen = [this] { guarded([this] { accountChosen(); }); };
}

void AccountChooser::fitToContents()
{
    // Wide enough for the longest name and for the caption beside the title bar's buttons,
    // which the window manager draws with about a line's height each.
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics caption(bold);
    const int captionRoom = caption.horizontalAdvance(windowTitle()) + 8 * caption.height();
    const QMargins margins = layout()->contentsMargins();
    const int width = std::max(
        {160, captionRoom, accountCombo->sizeHint().width() + margins.left() + margins.right()});
    const int height =
        qMax(36, accountCombo->sizeHint().height() + margins.top() + margins.bottom());
    setFixedSize(width, height);
}

void AccountChooser::onShown()
{
    if (m_main) {
        move(m_main->x() - 20, m_main->y() + 80);
        m_main->setEnabled(false);
    }
    // Beside the main window, but never off the screen (a main window at its left edge).
    WindowPlacement::keepOnScreen(this);
}

void AccountChooser::onActivated()
{
    accountCombo->clear();
    // A stored name is shown by the display rules; the choice is the name as stored.
    if (m_lister) {
        for (const QString &name : m_lister())
            accountCombo->addItem(DisplayText::sanitized(name, 100), name);
    }
    // Adding items picks none: the field shows "Accounts" until a name is chosen.
    accountCombo->setCurrentIndex(-1);
    fitToContents();
}

void AccountChooser::accountChosen()
{
    if (accountCombo->currentIndex() < 0)
        return;
    const QString name = accountCombo->currentData().toString();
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
