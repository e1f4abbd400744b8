/*
 * Checks how account passwords become stored text and back, layer by layer: Blowfish on whole
 * blocks, the 64-character text encoding, the padding that joins them, and the key text derived
 * from the machine. Encrypting pads the password, enciphers it and encodes the result; decrypting
 * runs the same steps backwards. The lower layers are tested with fixed keys and known results, so
 * a failure there explains failures further up. The later tests use the real machine key, look
 * into the store file, and cover the case where no machine identity can be read. Stored passwords
 * depend on each of these formats staying as it is.
 */
#include "accountsteps.h"
#include "platform/machinekey.h"
#include "settings/accounts.h"
#include "settings/blowfish.h"
#include "settings/passwordtext.h"
#include "storefixture.h"

#include <QtTest>

class TestPasswords : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_fixture = std::make_unique<StoreFixture>(); }
    // Releases the fixture before init builds the next one, so that two never exist together. This
    // happens after each data row as well as each plain test.
    void cleanup() { m_fixture.reset(); }

    void blowfishVectors_data();
    void blowfishVectors();
    void emptyKeyRefused();
    void encoding_data();
    void encoding();
    void decodingOutsideAlphabet();
    void storedLength_data();
    void storedLength();
    void padBlock_data();
    void padBlock();
    void wrongKey();
    void damagedText_data();
    void damagedText();
    void typedPasswordRoundTrip();
    void machineKey();
    void machineKeyFallback();

private:
    std::unique_ptr<StoreFixture> m_fixture;
};

void TestPasswords::blowfishVectors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");
    // Eric Young's test set for 16-round Blowfish on one block.
    const char *const vectors[][3] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
        {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
        {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
        {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
        {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
        {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
        {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
        {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
        {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
        {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
        {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
        {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
        {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
        {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
        {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
        {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
        {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
        {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    };
    // Counted up before use, so the rows are named from "vector 1" in table order.
    int n = 0;
    for (const auto &v : vectors)
        QTest::addRow("vector %d", ++n)
            << QByteArray::fromHex(v[0]) << QByteArray::fromHex(v[1]) << QByteArray::fromHex(v[2]);
}

void TestPasswords::blowfishVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    Blowfish bf;
    QVERIFY(bf.setKey(key));
    QCOMPARE(bf.encryptEcb(plain).toHex().toUpper(), cipher.toHex().toUpper());
    QCOMPARE(bf.decryptEcb(cipher), plain);
    // Two blocks are enciphered each on its own.
    QCOMPARE(bf.encryptEcb(plain + plain), cipher + cipher);
}

void TestPasswords::emptyKeyRefused()
{
    Blowfish bf;
    QVERIFY(!bf.isKeySet());
    // Without a key the cipher returns nothing instead of passing the plain bytes through.
    QVERIFY(bf.encryptEcb(QByteArray(8, 'x')).isEmpty());
    QVERIFY(!bf.setKey(QByteArray()));
    QVERIFY(bf.setKey(QByteArray::fromHex("0123456789ABCDEF")));
    QVERIFY(!bf.setKey(QByteArray())); // refused: the old schedule stays
    // Same key and plain text as the fifth vector of the table, so a match shows that the refused
    // empty key left the schedule untouched.
    QCOMPARE(bf.encryptEcb(QByteArray::fromHex("1111111111111111")),
             QByteArray::fromHex("61F9C3802281B096"));
    // A new key replaces the whole schedule: nothing of the old one carries over.
    QVERIFY(bf.setKey(QByteArray::fromHex("1111111111111111")));
    // This is the fourth vector's result. The schedule has to be rebuilt from its initial
    // constants on each setKey; mixing the new key into the old schedule would give another cipher
    // text.
    QCOMPARE(bf.encryptEcb(QByteArray::fromHex("1111111111111111")),
             QByteArray::fromHex("2466DD878B963C9D"));
}

void TestPasswords::encoding_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // Bits are taken six at a time from the high end. 0x61 0x62 0x63 gives 24, 22, 9, 35, and with
    // the alphabet running "+", "-", digits, capitals, small letters these are "M", "K", "7", "X".
    QTest::newRow("abc") << QByteArray("abc") << QStringLiteral("MK7X");
    // A short tail is filled with zero bits and gets no padding character: 0x61 gives 24 and 16,
    // "M" and "E". Two bytes give three characters in the same way.
    QTest::newRow("a") << QByteArray("a") << QStringLiteral("ME");
    QTest::newRow("ab") << QByteArray("ab") << QStringLiteral("MK6");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("zeros") << QByteArray(3, '\0') << QStringLiteral("++++");
    // All bits set gives group 63, the last character of the alphabet. It also catches sign
    // extension where char is signed.
    QTest::newRow("ones") << QByteArray(3, '\xff') << QStringLiteral("zzzz");
    // 0x04 0x20 0xC4 = groups 1, 2, 3, 4: the alphabet's second to fifth characters.
    QTest::newRow("small groups") << QByteArray("\x04\x20\xc4", 3) << QStringLiteral("-012");
    // 0x2E 0xBA 0x65 = groups 11, 43, 41, 37: "9", "f", "d", "Z".
    QTest::newRow("edges") << QByteArray("\x2e\xba\x65", 3) << QStringLiteral("9fdZ");
}

void TestPasswords::encoding()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(encodeStoredText(bytes), text);
    QCOMPARE(decodeStoredText(text), bytes);
}

void TestPasswords::decodingOutsideAlphabet()
{
    // Any character outside the alphabet reads as value 0, the value of "+".
    QCOMPARE(decodeStoredText(QStringLiteral("M=7X")), decodeStoredText(QStringLiteral("M+7X")));
    QCOMPARE(decodeStoredText(QStringLiteral(u"MK7\u00e9")),
             decodeStoredText(QStringLiteral("MK7+")));
    // One leftover character gives nothing.
    QCOMPARE(decodeStoredText(QStringLiteral("MK7XM")), QByteArray("abc"));
    // Six bits cannot fill a byte, so a lone character decodes to nothing, just as the fifth one
    // above is dropped.
    QCOMPARE(decodeStoredText(QStringLiteral("M")), QByteArray());
}

// A password of n bytes, n above zero, is padded to (n / 8 + 1) * 8 bytes, and every three bytes
// take four characters, rounded up. For 8 bytes that is 16 padded and 22 characters; for 100 it is
// 104 and 139. An empty password is the exception: it gets no padding block and stays empty.
void TestPasswords::storedLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("stored");
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1") << 1 << 11;
    QTest::newRow("7") << 7 << 11;
    QTest::newRow("8") << 8 << 22;
    QTest::newRow("15") << 15 << 22;
    QTest::newRow("16") << 16 << 32;
    QTest::newRow("23") << 23 << 32;
    QTest::newRow("24") << 24 << 43;
    QTest::newRow("31") << 31 << 43;
    QTest::newRow("100") << 100 << 139;
}

void TestPasswords::storedLength()
{
    QFETCH(int, length);
    QFETCH(int, stored);
    QByteArray password;
    // The values run from 0x21 up to at most 0xE8, so a zero byte never occurs while bytes above
    // 0x7F do in the longer rows.
    for (int i = 0; i < length; ++i)
        password += char(0x21 + (i * 37) % 200); // printable and 8-bit bytes
    const QString text = encryptPasswordBytes(password, "0BE8CE70");
    QCOMPARE(text.size(), stored);
    for (QChar c : text)
        QVERIFY2(c.isLetterOrNumber() || c == QLatin1Char('+') || c == QLatin1Char('-'),
                 qPrintable(text));
    QCOMPARE(decryptPasswordBytes(text, "0BE8CE70"), password);
}

// Padding fills up to the next multiple of eight with bytes that each hold the number added: 3
// bytes get five 0x05. A password that already fills its last block gets a whole block of 0x08, so
// the final byte can be read as the count in every case.
void TestPasswords::padBlock_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("expectedPlain");
    QTest::newRow("3 bytes") << QByteArray("abc") << QByteArray("abc\x05\x05\x05\x05\x05");
    QTest::newRow("7 bytes") << QByteArray("secret!") << QByteArray("secret!\x01");
    QTest::newRow("8 bytes") << QByteArray("12345678")
                             << QByteArray("12345678\x08\x08\x08\x08\x08\x08\x08\x08");
    QTest::newRow("16 bytes") << QByteArray("0123456789abcdef")
                              << QByteArray("0123456789abcdef\x08\x08\x08\x08\x08\x08\x08\x08");
}

// The stored text is the block cipher of the padded password under the key text's own bytes.
void TestPasswords::padBlock()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, expectedPlain);
    const QString text = encryptPasswordBytes(password, "1A2B3C4D");
    Blowfish bf;
    // The key is the eight characters themselves as bytes, not the four bytes they would spell in
    // hex. Deciphering with Blowfish directly leaves the padding in place, which
    // decryptPasswordBytes would have removed.
    QVERIFY(bf.setKey("1A2B3C4D"));
    QCOMPARE(bf.decryptEcb(decodeStoredText(text)), expectedPlain);
    QCOMPARE(decryptPasswordBytes(text, "1A2B3C4D"), password);
}

void TestPasswords::wrongKey()
{
    const QString text = encryptPasswordBytes("hunter22", "0BE8CE70");
    // A wrong key is not reported as an error. The caller gets other bytes, and there is no check
    // value in the stored text that would tell them from a real password.
    const QByteArray other = decryptPasswordBytes(text, "0BE8CE71");
    QVERIFY(other != QByteArray("hunter22"));
    // The pad rule drops one to eight bytes of the 16 deciphered.
    QVERIFY(other.size() >= 8 && other.size() <= 15);
    QCOMPARE(decryptPasswordBytes(text, "0BE8CE70"), QByteArray("hunter22"));
}

void TestPasswords::damagedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("empty");
    QTest::newRow("one character") << QStringLiteral("M") << true;
    // Eight bytes are stored as 22 characters. The first 20 decode to 15 bytes, which is not a
    // whole number of blocks, so the result is empty.
    QTest::newRow("cut short") << encryptPasswordBytes("password", "0BE8CE70").left(20) << true;
    // The 11 characters of one block plus two more decode to 9 bytes. The good first block is not
    // used on its own; the whole text is given up.
    QTest::newRow("one block and a bit") << encryptPasswordBytes("pw", "0BE8CE70") + "MK" << true;
    // Eleven characters decode to eight bytes even when none is in the alphabet, so there is one
    // whole block to decipher and the outcome is not empty. The blanks in the next row behave
    // alike.
    QTest::newRow("only bad characters") << QStringLiteral("===========") << false;
    QTest::newRow("blanks") << QStringLiteral("           ") << false;
    // 100002 characters decode to 75001 bytes, one more than a multiple of eight. The next row's
    // 96000 give 72000 bytes, exactly 9000 blocks, so it is the block rule and not the size that
    // decides.
    QTest::newRow("huge") << QString(100002, QLatin1Char('z')) << true;
    QTest::newRow("huge, whole blocks") << QString(96000, QLatin1Char('z')) << false;
}

// A damaged text gives some password or an empty one, and never more than the data holds.
void TestPasswords::damagedText()
{
    QFETCH(QString, text);
    QFETCH(bool, empty);
    const QByteArray decoded = decodeStoredText(text);
    const QByteArray password = decryptPasswordBytes(text, "0BE8CE70");
    QCOMPARE(password.isEmpty(), empty);
    // At least one pad byte is dropped from whatever was deciphered, hence strictly shorter. When
    // nothing was decoded both sizes are zero, which the second condition lets through.
    QVERIFY(password.size() < decoded.size() || decoded.isEmpty());
}

// Under this machine's key, whatever it is: the stored text gives the password back only under
// that key, and a password far longer than any chance match never stands in the store file.
void TestPasswords::typedPasswordRoundTrip()
{
    const QString key = machineKeyText();
    QString otherKey = key;
    // Changes the last of the eight characters to a different hex digit, so the other key is well
    // formed and differs in one place only.
    otherKey[7] = key[7] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    // The set includes a single character, a blank, letters outside ASCII, and a password of
    // exactly eight characters, which needs a second block for its padding.
    for (const QString &pw : {QStringLiteral("x"), QStringLiteral("with blank"),
                              QStringLiteral(u"p\u00e4ss\u00df"), QStringLiteral("exactly8")}) {
        const QString stored = encryptPassword(pw, key);
        QCOMPARE(decryptPassword(stored, key), pw);
        QVERIFY2(decryptPassword(stored, otherKey) != pw, qPrintable(pw));
    }
    QCOMPARE(encryptPassword(QString(), key), QString());
    QCOMPARE(decryptPassword(QString(), key), QString());

    const QString longPassword = QStringLiteral("correct horse battery staple 2026");
    saveAccountNow(QStringLiteral("Mail"),
                   {QStringLiteral("pop.example.org"), QStringLiteral("me"), longPassword}, key);
    QFile file(m_fixture->storeFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    // Guards the next check: searching for the password proves something only if the account has
    // really reached this file.
    QVERIFY(onDisk.contains("pop.example.org")); // the account is in this file
    QVERIFY(!onDisk.contains(longPassword.toLatin1()));
    QCOMPARE(loadAccountNow(QStringLiteral("Mail"), key).password, longPassword);
}

void TestPasswords::machineKey()
{
    const QString key = machineKeyText();
    QCOMPARE(key.size(), 8);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")).match(key).hasMatch());
    QCOMPARE(machineKeyText(), key);

    // The derivation is fixed: passwords stored under it must read back after an update.
    QCOMPARE(machineKeyTextForId("0123456789abcdef0123456789abcdef\n"), QStringLiteral("B4F06687"));
    // A trailing newline and the case of the letters make no difference, so both spellings of one
    // identity must lead to one key.
    QCOMPARE(machineKeyTextForId("0123456789ABCDEF0123456789ABCDEF"), QStringLiteral("B4F06687"));
    QCOMPARE(machineKeyTextForId("3d1219c7c4c5404aaa1f6d2a48adfda4"), QStringLiteral("0BE8CE70"));
    QCOMPARE(machineKeyTextForId(""), QString());
    QCOMPARE(machineKeyTextForId("uninitialized"), QString());
    // The right length is not enough: the last character is no hex digit, so there is no key, as
    // with the empty and the "uninitialized" identity.
    QCOMPARE(machineKeyTextForId("0123456789abcdef0123456789abcdeg"), QString());

    QTemporaryDir dir;
    QFile id(dir.filePath(QStringLiteral("machine-id")));
    QVERIFY(id.open(QIODevice::WriteOnly));
    id.write("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    id.close();
    // The paths are tried in order and a file that does not exist is passed over. The file's
    // trailing newline must not change the key, which equals the one derived from the bare text
    // above.
    QCOMPARE(machineKeyTextFrom({dir.filePath(QStringLiteral("missing")), id.fileName()}),
             QStringLiteral("0BE8CE70"));
}

// Without a machine identity the key is made once and kept in the store.
void TestPasswords::machineKeyFallback()
{
    // A path without a file forces the fallback, whatever identity the machine running the test
    // has.
    const QStringList none = {m_fixture->configHome() + QStringLiteral("/no-machine-id")};
    const QString first = machineKeyTextFrom(none);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")).match(first).hasMatch());
    // After reopening, the same answer has to come from the store; a newly made key would leave
    // passwords saved under the first one unreadable.
    m_fixture->reopenFromDisk();
    QCOMPARE(machineKeyTextFrom(none), first);
    RegistryKey key;
    QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Machine"), false));
    QCOMPARE(key.readString(QStringLiteral("Key")), first);
    // A damaged stored key is replaced by a good one.
    key.writeString(QStringLiteral("Key"), QStringLiteral("xyz"));
    // Only the form is checked. "xyz" is not eight hex digits, so it must not be handed out, but
    // nothing ties the replacement to the first key.
    const QString replaced = machineKeyTextFrom(none);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")).match(replaced).hasMatch());
}

QTEST_GUILESS_MAIN(TestPasswords)
#include "tst_passwords.moc"
