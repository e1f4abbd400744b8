#pragma once

#include "filter/cleanrun.h"
#include "rules/rules.h"

#include <QList>
#include <QObject>
#include <QString>

class HeaderScan;
class Pop3Session;
class SpammerList;

// "Test against the mailbox", as a task: the rules and the list run over every waiting message
// as a clean would, sending no DELE. One session of its own (HeaderScan): it ends with QUIT,
// which removes nothing, or without it on a failure. start() returns at once; finished() comes
// once, from the event loop, with the rows or the reason the test could not run. The list and
// the rules are the caller's and must outlive the run.
class RulesDryRun : public QObject
{
    Q_OBJECT
public:
    struct Row
    {
        int number = 0;
        QString from; // the From and Subject fields, decoded, for showing
        QString subject;
        bool unreadable = false; // the header could not be read: kept, nothing evaluated
        QList<Truth> rules;      // per rule of the set, in order
        Decision decision;
    };
    struct Result
    {
        bool ok = false;
        QString error; // the program's words when !ok
        QList<Row> rows;
        QByteArray authservId; // the one used: given, or learned from the first field seen
    };

    explicit RulesDryRun(QObject *parent = nullptr);
    ~RulesDryRun() override;

    // The session the test runs over (its settings: time-out, trust beyond the account's).
    Pop3Session &session() { return *m_session; }

    // account: host, user, password or token, trust. False (nothing started) while a test runs.
    bool start(const CleanAccount &account, const RuleSet &rules, const SpammerList &list,
               const QByteArray &authservId);
    void stop();
    bool running() const;

signals:
    void finished(const RulesDryRun::Result &result);

private:
    class QuietUi;
    void headerRead(int number, const QByteArray &header, const QString &problem);

    Pop3Session *m_session;
    std::unique_ptr<QuietUi> m_ui;
    HeaderScan *m_scan;
    RuleSet m_rules;
    const SpammerList *m_list = nullptr;
    Result m_result;
};
