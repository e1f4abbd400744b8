#pragma once

#include "filter/cleanui.h"
#include "filter/senderslist.h"

#include <QTextStream>

// The cleaning run's front end on a terminal: status texts as lines (each new text once), the
// message boxes as lines, the delete question as y/n on the terminal, and the senders list kept
// for printing after the run. Server text goes through DisplayText, so a header cannot drive
// the terminal.
class TerminalCleanUi : public CleanUi
{
public:
    TerminalCleanUi(QTextStream &out, QTextStream &err);

    // A line for every message examined, not only for those deleted.
    void setVerbose(bool verbose) { m_verbose = verbose; }
    // With rules the decision's line replaces the list's.
    void setRulesDecide(bool rulesDecide) { m_rulesDecide = rulesDecide; }

    void setStatus(const QString &text) override;
    void setTooltip(const QString &) override {}
    void setProgressMinimum(int) override {}
    void setProgressMaximum(int) override {}
    void setProgressPosition(int) override {}

    void showError(const QString &text) override;
    void showMessage(const QString &text) override;
    bool confirm(const QString &text) override;

    void clearSenders() override { m_senders.clear(); }
    void recordSender(const QByteArray &header, const QByteArray &entry) override
    {
        m_senders.recordSender(header, entry);
    }
    void recordSenderWhy(const QByteArray &header, const QByteArray &entry,
                         const QString &why) override
    {
        m_senders.recordSender(header, entry, why);
    }
    void showSendersList() override {}

    void messageExamined(int number, const MatchResult &result, const QByteArray &header) override;
    void messageDecided(int number, const Decision &decision, const QByteArray &header) override;
    void messageJudgedBefore(int number) override;
    void noUniqueIds() override;
    void messageUnreadable(int number, const QString &reason) override;
    void messagesKept(const QString &report) override;
    void serverNotice(const QString &text) override;
    void tlsSpoken(const QString &hostKey) override;

    const SendersList &senders() const { return m_senders; }
    // The senders list in the export's format (count + " msgs. " + sender, CR LF, empty line),
    // each sender made safe for a terminal.
    QString sendersText() const;

    // The last header line containing "From", or empty.
    static QByteArray fromLine(const QByteArray &header);

private:
    QTextStream &m_out;
    QTextStream &m_err;
    QString m_lastStatus;
    bool m_verbose = false;
    bool m_rulesDecide = false;
    SendersList m_senders;
};
