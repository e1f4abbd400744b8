#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <QStringList>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The question before a deletion ("Confirm", Yes the default, No). A real header begins with a
// long chain of Received lines, so what a person decides by comes first: "Delete message:",
// the From, To, Subject and Date the header has (encoded words decoded, folded lines joined),
// the "Why:" line, then the whole header block as sent in a scrolling area below. Controls by
// objectName: DeletionSummary, DeletionHeader, DeletionYes, DeletionNo.
class DeletionQuestion : public QDialog
{
    Q_OBJECT
public:
    DeletionQuestion(const QByteArray &header, const QString &why, QWidget *parent = nullptr);

    // "Delete message:", then "From: ...", "To: ...", "Subject: ..." and "Date: ..." for the
    // fields the header has, then "Why: ..." when a why is given.
    static QStringList summaryLines(const QByteArray &header, const QString &why);
    // The header block as plain text, one line of it a line.
    static QString headerText(const QByteArray &header);
    // Asks; true for Yes. With an answerer installed it answers a confirm box whose text is the
    // summary, an empty line and the header block.
    static bool ask(QWidget *parent, const QByteArray &header, const QString &why);

private:
    QLabel *m_summaryLabel;       // "Delete message:", the four fields and the why
    QPlainTextEdit *m_headerView; // the whole header block, read only
    QPushButton *m_yesButton;
    QPushButton *m_noButton;
};
