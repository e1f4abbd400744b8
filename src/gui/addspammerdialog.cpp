/*
 * Builds a fixed-size prompt for one list entry and hands the typed text to a callback that stores
 * it. Keys pressed in the field or on a button pass through eventFilter first, so Enter in the
 * field and a click on OK meet in addEntry, while Escape and Cancel meet in cancel. The callback
 * may answer late: showEvent raises m_showing through onShown, and addEntry compares that number
 * before an answer may close the dialog. Without an adder, addEntry just accepts.
 */
#include "gui/addspammerdialog.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

AddSpammerDialog::AddSpammerDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Form6"));
    setWindowTitle(QStringLiteral("Add Spamer"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    const QString texts[] = {
        QStringLiteral("Type spamer's e-mail address for block single spamer."),
        QStringLiteral("When you want to block whole domain, type only"),
        QStringLiteral("domain name (e.g. spamdomain.com). If you want to receive"),
        QStringLiteral("messages from trusted addresses on the specified "),
        QStringLiteral("blocked domain type * before address "),
        QStringLiteral("(e.g. *friend@spamdomain.com)")};
    // Same order as texts: the loop fills both by one index, so the two arrays and its bound of 6
    // have to change together.
    QLabel **labels[] = {&hintLabel1, &hintLabel2, &hintLabel3,
                         &hintLabel4, &hintLabel5, &hintLabel6};
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 2, 6, 6);
    layout->setSpacing(1);
    for (int i = 0; i < 6; ++i) {
        auto *label = new QLabel(texts[i], this);
        label->setObjectName(QStringLiteral("Label%1").arg(i + 1));
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
        *labels[i] = label;
    }
    entryEdit = new QLineEdit(this);
    entryEdit->setObjectName(QStringLiteral("edtDomain"));
    entryEdit->setMaxLength(32767 * 32); // no practical limit
    okButton = new QPushButton(QStringLiteral("OK"), this);
    okButton->setObjectName(QStringLiteral("Button1"));
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("Button2"));
    // Enter is handled by the field and the buttons themselves, not by a default button.
    okButton->setAutoDefault(false);
    cancelButton->setAutoDefault(false);
    auto *fieldRow = new QVBoxLayout;
    fieldRow->setContentsMargins(4, 4, 0, 0);
    fieldRow->setSpacing(6);
    fieldRow->addWidget(entryEdit);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(okButton, 113);
    buttons->addWidget(cancelButton, 129);
    fieldRow->addLayout(buttons);
    layout->addLayout(fieldRow);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(262);
    setTabOrder(entryEdit, okButton);
    setTabOrder(okButton, cancelButton);

    connect(okButton, &QPushButton::clicked, this, &AddSpammerDialog::addEntry);
    connect(cancelButton, &QPushButton::clicked, this, &AddSpammerDialog::cancel);
    // Key preview: the dialog sees every key before its controls.
    for (QWidget *w : {static_cast<QWidget *>(entryEdit), static_cast<QWidget *>(okButton),
                       static_cast<QWidget *>(cancelButton)})
        w->installEventFilter(this);
}

void AddSpammerDialog::onShown()
{
    // An answer still due from the showing before now fails the comparison in addEntry. m_adding
    // is left alone, so a write still running keeps addEntry from taking another entry.
    ++m_showing;
    entryEdit->clear();
    entryEdit->setFocus();
}

void AddSpammerDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // rect() starts at 0,0, so its centre is half the dialog's size. A screen centre of 959,519
    // less 130,89 for a 262 by 180 dialog puts the corner at 829,430.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    onShown();
}

void AddSpammerDialog::addEntry()
{
    // A second Enter while the first entry's file is being written adds nothing.
    if (m_adding || entryEdit->text().isEmpty())
        return;
    if (!m_adder) {
        accept();
        return;
    }
    // Set before the call, since an adder that answers at once clears it inside the call; set
    // afterwards, it would stay true and block later entries.
    m_adding = true;
    // A failed write keeps the dialog open with its text; the entry is in the list.
    m_adder(entryEdit->text().toLocal8Bit(),
            [self = QPointer<AddSpammerDialog>(this), showing = m_showing](bool ok) {
                // The QPointer is null once the dialog is destroyed, so a late answer touches
                // nothing of it.
                if (!self)
                    return;
                self->m_adding = false;
                // An entry sent in showing 3 and answered in showing 4 leaves the dialog open, as
                // does an answer that finds it hidden.
                if (ok && showing == self->m_showing && self->isVisible())
                    self->accept();
            });
}

void AddSpammerDialog::cancel()
{
    reject();
}

bool AddSpammerDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Escape) {
            cancel();
            return true;
        }
        // Only for the field: Enter on a button goes on to that button, so Cancel does not add an
        // entry.
        if (watched == entryEdit && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            addEntry();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
