/*
 * Puts the yes-or-no question before a deletion and returns the answer; the deletion itself is
 * left to the caller. Two static functions turn the raw header bytes into text, one into a short
 * summary and one into the whole block, and both the window and an installed answerer are given
 * their results. ask is the way in: with an answerer it builds no window, otherwise it runs the
 * dialog modally and reads its result code.
 */
#include "gui/deletionquestion.h"

#include "gui/dialogs.h"
#include "rules/headerblock.h"
#include "text/displaytext.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// A field's line in the summary: long enough for any real subject, short enough for the box.
constexpr int SummaryLineLimit = 300;
// A line of the header block; longer ones are cut, the block itself is never cut.
constexpr int HeaderLineLimit = 4000;

} // namespace

// The lines keep this fixed order, whatever order the header has its fields in.
QStringList DeletionQuestion::summaryLines(const QByteArray &header, const QString &why)
{
    QStringList lines{QStringLiteral("Delete message:")};
    const HeaderBlock block(header);
    for (const char *name : {"From", "To", "Subject", "Date"}) {
        const QByteArray value = block.first(name);
        // Only a null value drops the line; an empty value that is not null still gets its
        // "Subject: " line.
        if (value.isNull())
            continue;
        // Decoding comes first, so that control characters hidden in an encoded word also go
        // through the display rules.
        lines << QLatin1String(name) + QStringLiteral(": ") +
                     DisplayText::sanitized(decodeHeaderText(value), SummaryLineLimit);
    }
    if (!why.isEmpty())
        lines << QStringLiteral("Why: ") + DisplayText::sanitized(why, SummaryLineLimit);
    return lines;
}

QString DeletionQuestion::headerText(const QByteArray &header)
{
    QByteArray text = header;
    // Leading line breaks would open the view with blank rows: "\r\n\r\nFrom: a" becomes "From:
    // a". Blank lines further down stay.
    while (text.startsWith('\r') || text.startsWith('\n'))
        text.remove(0, 1);
    QStringList lines;
    for (QByteArray line : text.split('\n')) {
        // Splitting at LF leaves the CR of a CR LF pair on the line; it goes before the display
        // rules see it.
        if (line.endsWith('\r'))
            line.chop(1);
        lines << DisplayText::fromBytes(line, HeaderLineLimit);
    }
    return lines.join(QLatin1Char('\n'));
}

DeletionQuestion::DeletionQuestion(const QByteArray &header, const QString &why, QWidget *parent)
    : QDialog(parent), m_summaryLabel(new QLabel(this)), m_headerView(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("DeletionQuestion"));
    setWindowTitle(Dialogs::kConfirmTitle);
    setModal(true);

    m_summaryLabel->setObjectName(QStringLiteral("DeletionSummary"));
    // A label left to detect the format itself could render a Subject that contains markup.
    m_summaryLabel->setTextFormat(Qt::PlainText);
    m_summaryLabel->setWordWrap(true);
    m_summaryLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_summaryLabel->setText(summaryLines(header, why).join(QLatin1Char('\n')));

    m_headerView->setObjectName(QStringLiteral("DeletionHeader"));
    m_headerView->setAccessibleName(QStringLiteral("Header"));
    m_headerView->setReadOnly(true);
    m_headerView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_headerView->setPlainText(headerText(header));
    // The block starts at its top; the first lines are what the summary does not show.
    m_headerView->moveCursor(QTextCursor::Start);

    auto *icon = new QLabel(this);
    const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);

    auto *buttons = new QDialogButtonBox(this);
    m_yesButton = buttons->addButton(QStringLiteral("&Yes"), QDialogButtonBox::YesRole);
    m_noButton = buttons->addButton(QStringLiteral("&No"), QDialogButtonBox::NoRole);
    m_yesButton->setObjectName(QStringLiteral("DeletionYes"));
    m_noButton->setObjectName(QStringLiteral("DeletionNo"));
    m_yesButton->setDefault(true);
    m_yesButton->setAutoDefault(true);
    m_noButton->setAutoDefault(false);
    connect(m_yesButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_noButton, &QPushButton::clicked, this, &QDialog::reject);

    auto *top = new QHBoxLayout;
    top->addWidget(icon);
    top->addWidget(m_summaryLabel, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_headerView, 1);
    layout->addWidget(buttons);

    // Wide enough for a Received line's start, and never beyond the screen: the header scrolls.
    const QScreen *screen =
        parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QFontMetrics metrics(m_headerView->font());
    resize(qMin(area.width() * 9 / 10, metrics.averageCharWidth() * 90),
           qMin(area.height() * 8 / 10, metrics.lineSpacing() * 24 + 160));
    // The header view can take the keyboard focus too and was created earlier, so the focus is set
    // explicitly.
    m_yesButton->setFocus();
}

bool DeletionQuestion::ask(QWidget *parent, const QByteArray &header, const QString &why)
{
    if (DialogAnswerer *answerer = Dialogs::answerer()) {
        // Both parts have been through the display rules already, so the text goes to the answerer
        // as it is.
        const QString text = summaryLines(header, why).join(QLatin1Char('\n')) +
                             QStringLiteral("\n\n") + headerText(header);
        return answerer->confirm({DialogAnswerer::Kind::Confirm, Dialogs::kConfirmTitle, text, {}});
    }
    DeletionQuestion question(header, why, parent);
    // Escape or closing the window rejects the dialog, which counts as No.
    return question.exec() == QDialog::Accepted;
}
