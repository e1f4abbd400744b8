#include "gui/messagepreview.h"

#include "gui/sizecleansessiondialog.h"

#include "filter/guard.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

TForm4::TForm4(TPOP3ExcercizerForm *session, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      Memo1(new QPlainTextEdit(this)), m_session(session)
{
    setObjectName(QStringLiteral("Form4"));
    setWindowTitle(QStringLiteral("Quell Mail - Message Preview"));
    setModal(true);
    setFixedSize(487, 259);

    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);

    if (m_session)
        m_session->setPreviewWindow(this);
}

QStringList TForm4::lines() const
{
    const QString text = Memo1->toPlainText();
    if (text.isEmpty() && Memo1->document()->blockCount() <= 1)
        return {};
    return text.split(QLatin1Char('\n'));
}

void TForm4::FormShow()
{
    Memo1->clear();
    if (!m_session)
        return;
    const QStringList &log = m_session->DisplayMemo;
    qsizetype first = -1;
    for (qsizetype i = 0; i < log.size(); ++i) {
        if (log[i].contains(QLatin1String(" begin ***"))) {
            first = i;
            break;
        }
    }
    if (first < 0)
        return;
    QStringList text = log.mid(first + 1);
    // A complete reply ends with its end marker and "Request Done" line.
    for (int k = 0; k < 2 && !text.isEmpty(); ++k)
        text.removeLast();
    if (!text.isEmpty())
        Memo1->setPlainText(text.join(QLatin1Char('\n')));
}

void TForm4::FormClose()
{
    if (m_session)
        m_session->setStatusText(QString());
}

void TForm4::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A window restored from its minimized state is not a new showing.
    if (event->spontaneous())
        return;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    guarded([this] { FormShow(); });
}

void TForm4::done(int result)
{
    guarded([this] { FormClose(); });
    QDialog::done(result);
}
