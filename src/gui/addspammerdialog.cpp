#include "gui/addspammerdialog.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

TForm6::TForm6(QWidget *parent) : QDialog(parent)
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
    QLabel **labels[] = {&Label1, &Label2, &Label3, &Label4, &Label5, &Label6};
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
    edtDomain = new QLineEdit(this);
    edtDomain->setObjectName(QStringLiteral("edtDomain"));
    edtDomain->setMaxLength(32767 * 32); // no practical limit
    Button1 = new QPushButton(QStringLiteral("OK"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2 = new QPushButton(QStringLiteral("Cancel"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    // Enter is handled by the field and the buttons themselves, not by a default button.
    Button1->setAutoDefault(false);
    Button2->setAutoDefault(false);
    auto *fieldRow = new QVBoxLayout;
    fieldRow->setContentsMargins(4, 4, 0, 0);
    fieldRow->setSpacing(6);
    fieldRow->addWidget(edtDomain);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(Button1, 113);
    buttons->addWidget(Button2, 129);
    fieldRow->addLayout(buttons);
    layout->addLayout(fieldRow);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(262);
    setTabOrder(edtDomain, Button1);
    setTabOrder(Button1, Button2);

    connect(Button1, &QPushButton::clicked, this, &TForm6::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm6::Button2Click);
    // Key preview: the dialog sees every key before its controls.
    for (QWidget *w : {static_cast<QWidget *>(edtDomain), static_cast<QWidget *>(Button1),
                       static_cast<QWidget *>(Button2)})
        w->installEventFilter(this);
}

void TForm6::FormShow()
{
    edtDomain->clear();
    edtDomain->setFocus();
}

void TForm6::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormShow();
}

void TForm6::Button1Click()
{
    try {
        if (edtDomain->text().isEmpty())
            return;
        // A failed write keeps the dialog open with its text; the entry is in the list.
        if (m_adder && !m_adder(edtDomain->text().toLocal8Bit()))
            return;
        accept();
    } catch (...) {
    }
}

void TForm6::Button2Click()
{
    reject();
}

bool TForm6::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Escape) {
            Button2Click();
            return true;
        }
        if (watched == edtDomain && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            Button1Click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
