#include "gui/mainwindow/mainwindow.h"

#include "gui/dialogs.h"
#include "platform/autostart.h"
#include "settings/options.h"
#include "settings/store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QTimer>

// The option boxes: storing, validation and interlocking. Each box's handling runs when its
// state changes, from a click or from code alike, so the boxes that turn others off and the
// loading at start rely on it. Every store access opens its own accessor (Options::...).

namespace {

const QString kRefusedKilobytes =
    QStringLiteral("Invalid input value.  Use escape key to abandon changes");

void emptyCombo(QComboBox *combo)
{
    combo->setCurrentIndex(-1);
    combo->setEditText(QString());
}

void paintBase(QWidget *w, const QColor &color)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Base, color);
    w->setPalette(p);
}

// The system colours of the window toolkit: a field's own background, and the menu's.
QColor windowColour()
{
    return QApplication::palette().color(QPalette::Base);
}

QColor menuColour()
{
    return QApplication::palette().color(QPalette::Window);
}

// MaskEdit1: leaving it with some but not all four digits is refused and the focus stays;
// Escape puts back the text it had when it got the focus.
class KilobyteFieldGuard : public QObject
{
public:
    explicit KilobyteFieldGuard(QLineEdit *field) : QObject(field), m_field(field) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_field)
            return false;
        switch (event->type()) {
        case QEvent::FocusIn:
            // Coming back after a refusal keeps what the field held before the edit.
            if (!m_refusing)
                m_before = m_field->text();
            break;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
                m_field->setText(m_before);
                return true;
            }
            break;
        case QEvent::FocusOut: {
            // Only leaving the field within the window counts; switching to another program
            // or opening a menu does not.
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
                break;
            if (!m_field->text().isEmpty() && !m_field->hasAcceptableInput() &&
                m_field->isEnabled() && !m_refusing) {
                m_refusing = true;
                Dialogs::showMessage(m_field->window(), kRefusedKilobytes);
                QTimer::singleShot(0, m_field, [this] {
                    m_field->setFocus(Qt::OtherFocusReason);
                    m_refusing = false;
                });
            }
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    QLineEdit *m_field;
    QString m_before;
    bool m_refusing = false;
};

} // namespace

void TForm3::setupOptions()
{
    // The pick lists take a value only from their lists: no typing, no pasting.
    Edit2->lineEdit()->setReadOnly(true);
    ComboBox1->lineEdit()->setReadOnly(true);
    MaskEdit1->installEventFilter(new KilobyteFieldGuard(MaskEdit1));
}

void TForm3::showOptionMessage(const QString &text)
{
    setStatus(text);
    // A second message while one shows does not give it longer.
    if (!Timer4->isActive())
        Timer4->start();
}

bool TForm3::kilobytesBlank() const
{
    // The mask drops its blanks from text(): four blanks read as empty. An entry with fewer
    // than four digits is no value either.
    return !MaskEdit1->hasAcceptableInput();
}

QString TForm3::kilobytesText() const
{
    return MaskEdit1->displayText();
}

void TForm3::loadOptions()
{
    RegistryKey key;
    if (!key.openKey(Options::kOptionsKey, true))
        throw StoreError(QStringLiteral("The options could not be opened."));
    auto has = [&key](const QString &name) { return key.valueExists(name); };

    if (has(Options::kRunMinimized))
        CheckBox2->setChecked(true);
    if (has(Options::kLan))
        CheckBox8->setChecked(true);
    if (has(Options::kAutoClean))
        CheckBox3->setChecked(true);
    if (has(Options::kPreview))
        CheckBox4->setChecked(true);
    if (has(Options::kShowList))
        CheckBox7->setChecked(true);
    if (has(Options::kMinutes))
        Edit2->setEditText(key.readString(Options::kMinutes));
    if (has(Options::kPeriod))
        CheckBox5->setChecked(true);
    if (has(Options::kSeconds))
        ComboBox1->setEditText(key.readString(Options::kSeconds));
    if (has(Options::kWait))
        CheckBox6->setChecked(true);
    if (has(Options::kCleanBySize))
        CheckBox9->setChecked(true);
    if (has(Options::kAutoCleanAll))
        CheckBox11->setChecked(true);
    if (has(Options::kAutoCleanLarge)) {
        MaskEdit1->setText(key.readString(Options::kAutoCleanLarge));
        MaskEdit1->setEnabled(false);
        CheckBox10->setChecked(true);
        // A stored size that is no value loads the box off: the field must stay usable.
        if (!CheckBox10->isChecked() && !CheckBox11->isChecked())
            MaskEdit1->setEnabled(true);
    }

    WorkDir = Options::ensureWorkDir();

    if (Autostart::isEnabled())
        CheckBox1->setChecked(true);
}

void TForm3::Edit2KeyPress(QObject * /*sender*/, QChar &key)
{
    key = QChar();
}

void TForm3::CheckBox1Click()
{
    if (Autostart::setEnabled(CheckBox1->isChecked(), WorkDir))
        return;
    // Where the entry cannot be written the box stays off, silently, and nothing else changes.
    const QSignalBlocker quiet(CheckBox1);
    CheckBox1->setChecked(false);
}

void TForm3::CheckBox2Click()
{
    Options::setFlag(Options::kRunMinimized, CheckBox2->isChecked());
}

void TForm3::CheckBox4Click()
{
    Options::setFlag(Options::kPreview, CheckBox4->isChecked());
}

void TForm3::CheckBox7Click()
{
    Options::setFlag(Options::kShowList, CheckBox7->isChecked());
}

void TForm3::CheckBox9Click()
{
    Options::setFlag(Options::kCleanBySize, CheckBox9->isChecked());
}

void TForm3::CheckBox3Click()
{
    if (CheckBox3->isChecked()) {
        Options::setFlag(Options::kAutoClean, true);
        CheckBox8->setEnabled(false);
        return;
    }
    Options::remove(Options::kAutoClean);
    CheckBox8->setEnabled(true);
    CheckBox6->setChecked(false);
    CheckBox5->setChecked(false);
    emptyCombo(ComboBox1);
    ComboBox1->setEnabled(true);
    emptyCombo(Edit2);
    Edit2->setEnabled(true);
    Options::remove({Options::kWait, Options::kSeconds, Options::kPeriod, Options::kMinutes});
    setStatus(QString());
    PeriodCount = 0;
    Timer3->stop();
}

void TForm3::CheckBox8Click()
{
    if (CheckBox8->isChecked()) {
        Options::setFlag(Options::kLan, true);
        for (QWidget *w : {static_cast<QWidget *>(CheckBox3), static_cast<QWidget *>(Label5),
                           static_cast<QWidget *>(CheckBox6), static_cast<QWidget *>(Label7)})
            w->setEnabled(false);
        emptyCombo(ComboBox1);
        paintBase(ComboBox1, menuColour());
        ComboBox1->setEnabled(false);
        return;
    }
    Options::remove(Options::kLan);
    for (QWidget *w : {static_cast<QWidget *>(CheckBox3), static_cast<QWidget *>(Label5),
                       static_cast<QWidget *>(CheckBox6), static_cast<QWidget *>(Label7)})
        w->setEnabled(true);
    emptyCombo(ComboBox1);
    paintBase(ComboBox1, windowColour());
    ComboBox1->setEnabled(true);
    CheckBox5->setChecked(false);
    Edit2->setEnabled(true);
    Options::remove({Options::kWait, Options::kSeconds, Options::kPeriod, Options::kMinutes});
    setStatus(QString());
    PeriodCount = 0;
    Timer3->stop();
}

void TForm3::CheckBox5Click()
{
    if (!CheckBox3->isChecked() && !CheckBox8->isChecked()) {
        showOptionMessage(
            QStringLiteral("Please select LAN User or When I connect to the Net... !"));
        CheckBox5->setChecked(false);
        emptyCombo(Edit2);
        return;
    }
    if (Edit2->currentText().isEmpty()) {
        showOptionMessage(QStringLiteral("Select value for minutes!"));
        CheckBox5->setChecked(false);
        return;
    }
    setStatus(QString());
    if (CheckBox5->isChecked()) {
        Options::setFlag(Options::kPeriod, true);
        Options::setText(Options::kMinutes, Edit2->currentText());
        Edit2->setEnabled(false);
        if (CheckBox8->isChecked())
            Timer3->start();
        return;
    }
    Timer3->stop();
    PeriodCount = 0;
    Options::remove({Options::kPeriod, Options::kMinutes});
    Edit2->setEnabled(true);
    emptyCombo(Edit2);
}

void TForm3::CheckBox6Click()
{
    if (!CheckBox3->isChecked()) {
        showOptionMessage(QStringLiteral("Please select When I connect to the Net... !"));
        CheckBox6->setChecked(false);
        emptyCombo(ComboBox1);
        return;
    }
    if (ComboBox1->currentText().isEmpty()) {
        showOptionMessage(QStringLiteral("Select value for seconds!"));
        CheckBox6->setChecked(false);
        return;
    }
    setStatus(QString());
    if (CheckBox6->isChecked()) {
        Options::setFlag(Options::kWait, true);
        Options::setText(Options::kSeconds, ComboBox1->currentText());
        ComboBox1->setEnabled(false);
        return;
    }
    ComboBox1->setEnabled(true);
    Options::remove({Options::kWait, Options::kSeconds});
    emptyCombo(ComboBox1);
}

void TForm3::CheckBox10Click()
{
    if (kilobytesBlank()) {
        showOptionMessage(QStringLiteral("Enter value for KB!"));
        CheckBox10->setChecked(false);
        return;
    }
    if (CheckBox10->isChecked()) {
        Options::setText(Options::kAutoCleanLarge, kilobytesText());
        MaskEdit1->setEnabled(false);
        return;
    }
    MaskEdit1->setEnabled(true);
    MaskEdit1->setText(Options::kBlankKilobytes);
    Options::remove(Options::kAutoCleanLarge);
}

void TForm3::CheckBox11Click()
{
    const QList<QCheckBox *> excluded{CheckBox4, CheckBox7, CheckBox9, CheckBox10};
    if (CheckBox11->isChecked()) {
        for (QCheckBox *box : excluded)
            box->setChecked(false);
        for (QCheckBox *box : excluded)
            box->setEnabled(false);
        MaskEdit1->setText(Options::kBlankKilobytes);
        paintBase(MaskEdit1, QColor(0xC0, 0xC0, 0xC0));
        MaskEdit1->setEnabled(false);
        Options::setFlag(Options::kAutoCleanAll, true);
        return;
    }
    for (QCheckBox *box : excluded)
        box->setEnabled(true);
    paintBase(MaskEdit1, windowColour());
    MaskEdit1->setEnabled(true);
    Options::remove(Options::kAutoCleanAll);
}

void TForm3::Uninstall1Click()
{
    if (Dialogs::confirm(this, QStringLiteral("Ar you sure?")))
        Options::uninstall();
}
