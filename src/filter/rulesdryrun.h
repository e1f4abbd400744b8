#pragma once

#include "rules/rules.h"

#include <QList>
#include <QString>

class Pop3Client;
class SpammerList;

// "Test against the mailbox": the rules and the list run over every waiting message as a clean
// would, sending no DELE. The client comes set up (host, user, password or token, trust); the
// session ends with QUIT, which removes nothing, or without it on a failure.
struct RulesDryRun
{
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

    static Result run(Pop3Client &client, const RuleSet &rules, const SpammerList &list,
                      const QByteArray &authservId);
};
