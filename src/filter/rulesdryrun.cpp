/*
 * Runs one mail session from connect to QUIT and turns each message's header into a row of rule
 * results and a decision. The count must follow the login and precede the loop, because it
 * supplies the number of messages. A failure that is thrown midway ends the session but keeps the
 * rows already gathered, so a result that is not ok may still hold rows.
 */
#include "rulesdryrun.h"

#include "pop3/pop3client.h"
#include "spammerlist.h"

RulesDryRun::Result RulesDryRun::run(Pop3Client &client, const RuleSet &rules,
                                     const SpammerList &list, const QByteArray &authservId)
{
    Result result;
    result.authservId = authservId;
    try {
        client.Connect();
        if (client.Failed) {
            result.error =
                QStringLiteral("Connect failed. Maybe the server is down or not responding.");
            return result;
        }
        if (!client.Login()) {
            result.error = QStringLiteral("Unauthorized access...");
            return result;
        }
        client.CountNewMessages();
        const int total = client.MsgCount;
        QMap<int, qint64> sizes;
        // The sizes are asked for only when a rule looks at them; otherwise the map stays empty
        // and each message gets -1 as its size below.
        if (rules.usesSize() && total > 0)
            sizes = client.ListSizes();
        for (int i = 1; i <= total; ++i) {
            Row row;
            row.number = i;
            const QByteArray header = client.RetrieveHeader(i);
            if (header.isEmpty()) {
                row.unreadable = true;
                row.decision.why = client.headerProblem();
                result.rows << row;
                continue;
            }
            // Learned only while still empty, so the first name found holds for this message and
            // the later ones.
            if (result.authservId.isEmpty() && rules.usesAuthResults())
                result.authservId = topmostAuthservId(HeaderBlock(header));
            RuleMessage message(header, sizes.value(i, -1), result.authservId);
            row.from = decodeHeaderText(message.block().first("From"));
            row.subject = decodeHeaderText(message.block().first("Subject"));
            for (const Rule &r : rules.rules())
                row.rules << RuleSet::evaluate(r, message);
            row.decision = decide(rules, message, list.match(header), list.entries());
            result.rows << row;
        }
        client.Quit(); // no DELE went out: QUIT removes nothing
        // Quit can fail without throwing, so the flag is read after it.
        result.ok = !client.Failed;
        if (!result.ok)
            result.error = client.lastError().message;
    } catch (...) {
        client.Abort();
        result.ok = false;
        result.error = client.lastError().message;
        if (result.error.isEmpty())
            result.error = QStringLiteral("The session ended early.");
    }
    return result;
}
