/*
 * Builds a fixed set of demo messages from a table, with a matching spammer list, and loads them
 * into a test server and the program's settings. messages() walks the table and has build() turn
 * each row and its position into one raw message, so two runs give identical bytes. fill() adds
 * the user and then those messages to the server. storeAccount() needs a started server, because
 * it saves the server's port and certificate fingerprint, and it writes the text from
 * spammerFile() into the work folder.
 */
#include "demomailbox.h"

#include "accountsteps.h"
#include "dovecotfixture.h"

#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/certificates.h"
#include "settings/options.h"
#include "settings/store.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>

namespace DemoMailbox {

namespace {

struct Sender
{
    const char *display;
    const char *address;
};

// The spam and trusted flags are set by hand and copied into the result. Nothing here checks them
// against kSpammerList, so a changed sender or list entry may need its flags changed too.
struct Plan
{
    Sender from;
    const char *subject;
    const char *body;
    int attachmentKb; // 0: none
    // Read only when attachmentKb is not 0, so rows without an attachment leave it null.
    const char *attachmentName;
    bool spam;
    bool trusted;
};

// Row order is mailbox order, and a row's position goes into its dates, Message-ID, boundary and
// attachment bytes, so inserting a row changes the messages after it. The third row has body lines
// that start with a dot, which POP3 has to double on the wire.
const Plan kPlan[] = {
    {{"Anna Berger", "anna.berger@family.example"},
     "Sunday lunch?",
     "Hi!\n\nAre you coming over on Sunday? Mum is making her apple cake.\n\nAnna\n",
     0,
     nullptr,
     false,
     false},
    {{"Best Pharmacy Online", "sales@cheap-pills.example"},
     "Save 80% on your prescriptions today",
     "Dear customer,\n\nNo prescription needed! Order now and save big.\n"
     "Click here: http://cheap-pills.example/order\n",
     0,
     nullptr,
     true,
     false},
    {{"Tom Fischer", "tom.fischer@work.example"},
     "Meeting notes, Tuesday",
     "Hello all,\n\nthe notes from Tuesday's meeting are below.\n"
     ". Budget approved\n. Next review on the 14th\n\nTom\n",
     0,
     nullptr,
     false,
     false},
    {{"Lottery Claims Office", "claims@lottery-winner.example"},
     "CONGRATULATIONS!!! You have won 1,000,000",
     "Your e-mail address was drawn in our international lottery.\n"
     "Send your bank details to claim the prize.\n",
     0,
     nullptr,
     true,
     false},
    {{"Anna Berger", "anna.berger@family.example"},
     "Photos from the weekend",
     "Here are the photos from the lake. The one with the dog is my favourite.\n",
     1800,
     "weekend-photos.zip",
     false,
     false},
    {{"Crypto Boost", "profit@crypto-boost.example"},
     "Turn 100 into 10,000 in one week",
     "Our trading robot never loses. Join 50,000 happy investors now.\n",
     0,
     nullptr,
     true,
     false},
    {{"Bulk Offers", "orders@bulk-offers.example"},
     "Your order #48213 has shipped",
     "Thank you for your order. Your parcel is on its way and will arrive on Friday.\n",
     0,
     nullptr,
     false,
     true},
    {{"Mega Offers", "news@bulk-offers.example"},
     "Exclusive offer just for you",
     "Only today: three for the price of one on everything in our shop.\n",
     0,
     nullptr,
     true,
     false},
    {{"City Library", "noreply@citylibrary.example"},
     "Your loan is due in 3 days",
     "The following item is due on 28 December: \"The Name of the Rose\".\n",
     0,
     nullptr,
     false,
     false},
    {{"Shopping Deals", "promo@shopping-deals.example"},
     "Last chance: 90% off",
     "The biggest sale of the year ends at midnight.\n",
     0,
     nullptr,
     true,
     false},
    {{"Tom Fischer", "tom.fischer@work.example"},
     "Quarterly report draft",
     "Please have a look at the attached draft before Friday.\n",
     420,
     "q4-report-draft.pdf",
     false,
     false},
    {{"Dr. James Smith", "prince.help@royal-funds.example"},
     "Urgent and confidential business proposal",
     "I am a lawyer representing a late prince who left 25 million dollars.\n"
     "I need a trustworthy partner abroad.\n",
     0,
     nullptr,
     true,
     false},
    {{"Max Keller", "max@sportsclub.example"},
     "Training moved to Thursday",
     "Hi team, the hall is booked on Wednesday, so we train on Thursday at 7.\n",
     0,
     nullptr,
     false,
     false},
    {{"Crypto Boost", "video@crypto-boost.example"},
     "Watch this video before it is deleted",
     "The banks do not want you to see this.\n",
     2400,
     "secret-method.mp4",
     true,
     false},
    {{"Julia Novak", "julia.novak@university.example"},
     "Slides for the seminar",
     "Dear all,\n\nattached are the slides for Monday's seminar.\n\nBest regards,\nJulia\n",
     3200,
     "seminar-slides.pptx",
     false,
     false},
    {{"Best Pharmacy Online", "offers@cheap-pills.example"},
     "Re: your order",
     "Your discount code is waiting. Reply now.\n",
     0,
     nullptr,
     true,
     false},
    {{"My Bank", "service@mybank.example"},
     "Your monthly statement is ready",
     "Your statement for December is ready in online banking.\n",
     0,
     nullptr,
     false,
     false},
    {{"Lottery Claims Office", "final-notice@lottery-winner.example"},
     "FINAL NOTICE: unclaimed prize",
     "This is your last chance to claim your prize.\n",
     0,
     nullptr,
     true,
     false},
    {{"Anna Berger", "anna.berger@family.example"},
     "Re: Photos from the weekend",
     "Forgot one! Here is the sunset.\n",
     0,
     nullptr,
     false,
     false},
};

// The bulk-offers.example entries belong together: the domain catches news@bulk-offers.example,
// while the "*" entry lets orders@bulk-offers.example through. For shopping-deals.example only the
// one address is listed, not the domain.
const QList<QByteArray> kSpammerList = {
    "bulk-offers.example",    "cheap-pills.example",         "crypto-boost.example",
    "lottery-winner.example", "*orders@bulk-offers.example", "promo@shopping-deals.example",
    "royal-funds.example",
};

QByteArray domainOf(const char *address)
{
    const QByteArray a(address);
    return a.mid(a.indexOf('@') + 1);
}

// Expects bare LF line ends, as the table's bodies have; a CR LF already in the text would become
// CR CR LF.
QByteArray lf2crlf(const QByteArray &text)
{
    QByteArray out = text;
    out.replace("\n", "\r\n");
    return out;
}

// Makes pseudo-random bytes from the seed and returns them as base64 in lines of at most 76
// characters, each ended by CR LF. The same seed gives the same bytes, which keeps the mailbox
// repeatable.
QByteArray attachment(int kilobytes, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(kilobytes * 1024, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    const QByteArray base64 = bytes.toBase64();
    QByteArray out;
    // Two bytes of line end per 76 characters is size / 38; the extra 2 covers a last, shorter
    // line, so the loop does not have to reallocate.
    out.reserve(base64.size() + base64.size() / 38 + 2);
    for (qsizetype i = 0; i < base64.size(); i += 76)
        out += base64.mid(i, 76) + "\r\n";
    return out;
}

// Puts one message together with CR LF line ends throughout. A row without an attachment becomes
// plain text and returns early; the others become a multipart message with a text part and a
// base64 part.
QByteArray build(const Plan &p, int number)
{
    const QByteArray domain = domainOf(p.from.address);
    // Day and time rise with the number, so mailbox order is also date order. Message 3 gets day
    // 11 and 11:51:05 (8 + 3, and 51 % 60); message 12 gets day 16 and 08:24:05 (8 + 0, and 204 %
    // 60).
    const QByteArray day = QByteArray::number(10 + number / 2);
    const QByteArray time = QByteArray::number(8 + number % 12).rightJustified(2, '0') + ":" +
                            QByteArray::number((number * 17) % 60).rightJustified(2, '0') + ":05";
    QByteArray m;
    m += "Return-Path: <" + QByteArray(p.from.address) + ">\r\n";
    m += "Received: from mx.example.net (mx.example.net [192.0.2.25])\r\n"
         "\tby pop.demo.example with ESMTPS; Mon, " +
         day + " Dec 2026 " + time + " +0100\r\n";
    m += "Message-ID: <" + QByteArray::number(4711 + number * 131) + "." + day + "@" + domain +
         ">\r\n";
    m += "Date: Mon, " + day + " Dec 2026 " + time + " +0100\r\n";
    m += "From: \"" + QByteArray(p.from.display) + "\" <" + p.from.address + ">\r\n";
    m += "To: Demo User <demo@demo.example>\r\n";
    m += "Subject: " + QByteArray(p.subject) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    if (p.attachmentKb == 0) {
        m += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        m += lf2crlf(p.body);
        return m;
    }
    // The '_' is not in the base64 alphabet, so no attachment line can look like the boundary. The
    // '=' is why the header has to quote the value.
    const QByteArray boundary = "=_demo_" + QByteArray::number(number);
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    m += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    // The extra CR LF belongs to the boundary line that follows, so the body keeps its own last
    // line end.
    m += lf2crlf(p.body) + "\r\n";
    m += "--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" +
         p.attachmentName + "\"\r\nContent-Transfer-Encoding: base64\r\n" +
         "Content-Disposition: attachment; filename=\"" + p.attachmentName + "\"\r\n\r\n";
    // The seed depends on the number, so each attachment has its own content: message 5 uses 5 *
    // 7919 + 1 = 39596.
    m += attachment(p.attachmentKb, quint32(number) * 7919u + 1u);
    m += "--" + boundary + "--\r\n";
    return m;
}

} // namespace

QList<Message> messages()
{
    QList<Message> out;
    int number = 0;
    for (const Plan &p : kPlan) {
        // Counted up before use, so the first message is number 1.
        ++number;
        Message m;
        m.raw = build(p, number);
        m.spam = p.spam;
        m.trusted = p.trusted;
        // Measured on the finished message, so the growth through base64 counts: the 420 KB
        // attachment alone becomes 560 KB of text.
        m.large = m.raw.size() >= 300 * 1024;
        out.append(m);
    }
    return out;
}

QList<QByteArray> spammerList()
{
    QList<QByteArray> list = kSpammerList;
    // Compares by character code with case ignored, not by the user's locale, so the order is the
    // same everywhere and the "*" entry comes before the letters.
    std::stable_sort(list.begin(), list.end(), [](const QByteArray &a, const QByteArray &b) {
        return QString::fromLatin1(a).compare(QString::fromLatin1(b), Qt::CaseInsensitive) < 0;
    });
    return list;
}

QByteArray spammerFile()
{
    QByteArray text;
    for (const QByteArray &entry : spammerList())
        text += entry + "\r\n";
    return text;
}

// The user has to exist before its messages can be stored.
bool fill(DovecotFixture *server)
{
    if (!server->addUser(kUser, kPassword))
        return false;
    const QList<Message> all = messages();
    // Adds in list order, which sets the message numbers, and stops at the first message that
    // fails; those already added stay.
    return std::all_of(all.begin(), all.end(),
                       [server](const Message &m) { return server->addMessage(kUser, m.raw); });
}

// Works in order: account, default account, trusted certificate, work folder, then the list file.
// A failure returns at once and leaves the earlier steps stored.
bool storeAccount(const DovecotFixture &server, const QString &workDir, QString *error)
{
    const QString host = QStringLiteral("%1:%2").arg(server.host()).arg(server.port());
    try {
        saveAccountNow(kAccountName, {host, kUser, kPassword}, machineKeyText());
        // indexOf gives -1 for a name that is not found; max() then falls back to the first
        // account.
        const int index = int(Accounts::accountNames().indexOf(kAccountName));
        Accounts::setDefaultAccountIndex(std::max(0, index));
        // The demo server's certificate is made at its start; trust it for this host only.
        Certificates::setTrustedFingerprint(host, server.certificateSha256());
        // The result is not checked here: if the folder cannot be made, opening the file below
        // fails and reports it.
        QDir().mkpath(workDir);
        // Stored as an absolute path, so it does not depend on the folder a later program starts
        // in.
        Options::setText(Options::kWorkDir, QDir(workDir).absolutePath());
    } catch (const StoreError &e) {
        if (error)
            *error = QStringLiteral("cannot store the demo account: ") + e.message;
        return false;
    }
    // QSaveFile puts the new content in place only at commit(), so a failed write leaves no
    // half-written list.
    QSaveFile file(Options::spamersPath(QDir(workDir).absolutePath()));
    if (!file.open(QIODevice::WriteOnly) || file.write(spammerFile()) < 0 || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write the demo Spamers.txt: ") + file.errorString();
        return false;
    }
    return true;
}

} // namespace DemoMailbox
