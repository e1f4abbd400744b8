// The option boxes on the main window, offscreen: loading in its fixed order from a stored
// state, each box's change behaviour and interlocks, the validation messages, the value
// fields, "Start with Windows" and "Uninstall".
#include "platform/autostart.h"
#include "settings/options.h"
#include "windowstore.h"

#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>

namespace {

// The raw store path of the options. loading() writes through it because it must plant values of
// types the Options setters don't take, such as a list where a flag is expected.
const QString kOptionsGroup = QStringLiteral("HKEY_CURRENT_USER/Software/Quell Mail/Options");

// The object names of the option boxes. expectWindowState() goes through the whole list, so a row
// names just the boxes that are on, and a box missing from the row must be off.
const QStringList kBoxes = {"CheckBox1", "CheckBox2",  "CheckBox3", "CheckBox4",
                            "CheckBox5", "CheckBox6",  "CheckBox7", "CheckBox8",
                            "CheckBox9", "CheckBox10", "CheckBox11"};
// The controls whose enabled state is compared: the boxes, the value fields and two labels. A name
// in a row's "disabled" column that isn't in this list is not looked at, so a newly lockable
// control has to be added here first.
const QStringList kLockable =
    kBoxes + QStringList{"Edit2", "ComboBox1", "MaskEdit1", "Label5", "Label7"};

// The names under the Options key, or an empty list when the key can't be opened. The result is
// sorted, so the "storedAfter" lists in the tables must be in alphabetical order too.
QStringList storedNames()
{
    RegistryKey key;
    if (!key.openKey(Options::kOptionsKey, false))
        return {};
    QStringList names = key.valueNames();
    // A completed start stores the work directory whatever the row is about, so it is left out
    // here, and loading() checks it separately.
    names.removeAll(Options::kWorkDir);
    names.sort();
    return names;
}

} // namespace

// Drives a real MainWindow over a store of its own. Two tables carry most of the cases: loading()
// plants a stored state and starts the window, changes() starts empty and plays a script of
// clicks. Both end in expectWindowState(), so a rule about locking or messages is stated in the
// same columns for either way of reaching it.
class TestWindowOptions : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls init() and cleanup() around each data row, not just around each function, so a
    // row starts with a new store, no window and an empty record of questions asked.
    void init() { m_f = std::make_unique<WindowStore>(); }
    void cleanup() { m_f.reset(); }

    void loading_data();
    void loading();
    void firstStartWritesWorkDir();
    void changes_data();
    void changes();
    void messageExpiryIsNotRestarted();
    void pickListsSelectByTypedDigits_data();
    void pickListsSelectByTypedDigits();
    void kilobyteFieldClickGoesToTheFirstBlank_data();
    void kilobyteFieldClickGoesToTheFirstBlank();
    void incompleteKilobytesRefused();
    void fewerDigitsAreASize_data();
    void fewerDigitsAreASize();
    void startWithWindows();
    void uninstall();
    void uninstallQuestionWarnsAndDefaultsToNo();

private:
    // Carries out one script step on the current window. Its checks return from act() alone, so
    // the caller has to look at currentTestFailed() afterwards.
    void act(const QString &step);
    // The columns both tables end with: what the window and the store show afterwards.
    static void addStateColumns();
    // Checks the boxes, enabled states, value fields, status line and period timer of the row.
    void expectWindowState(MainWindow *w);
    // Holds the store, the window started on it and the recorded questions with their prepared
    // answers. The window can be dropped by itself through m_f->w, which lets a test play a second
    // start on the same store.
    std::unique_ptr<WindowStore> m_f;
};

// Rows are filled by position, so a _data function adds its own first column before calling this,
// and a column added here needs a value in each row of both tables, at the same place.
void TestWindowOptions::addStateColumns()
{
    QTest::addColumn<QStringList>("checked");
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QString>("seconds");
    // The field as displayed, with blanks for the unfilled places: an empty field is four blanks,
    // not an empty string.
    QTest::addColumn<QString>("kilobytes");
    QTest::addColumn<QString>("message");
    // The loading table writes these as "name=data", the changes table as bare names; the two test
    // functions compare them accordingly.
    QTest::addColumn<QStringList>("storedAfter");
    QTest::addColumn<bool>("periodTimer");
}

// Reads the expected values from the current data row, so it works only in a test whose table
// called addStateColumns(). A failed check leaves this function but not the test that called it.
void TestWindowOptions::expectWindowState(MainWindow *w)
{
    QFETCH(QStringList, checked);
    QFETCH(QStringList, disabled);
    QFETCH(QString, minutes);
    QFETCH(QString, seconds);
    QFETCH(QString, kilobytes);
    QFETCH(QString, message);
    QFETCH(bool, periodTimer);
    // The comparison works both ways: a box that is on without being listed fails just like a
    // listed box that is off. The name is printed because the loop would otherwise not tell which
    // box it was.
    for (const QString &name : kBoxes)
        QVERIFY2(m_f->box(name)->isChecked() == checked.contains(name), qPrintable(name));
    for (const QString &name : kLockable)
        QVERIFY2(m_f->widget(name)->isEnabled() == !disabled.contains(name), qPrintable(name));
    QCOMPARE(ui(w).periodMinutesCombo()->currentText(), minutes);
    QCOMPARE(ui(w).waitSecondsCombo()->currentText(), seconds);
    // displayText() keeps the blanks of the unfilled places, which text() leaves out: "200" typed
    // is "200 " here.
    QCOMPARE(ui(w).sizeLimitEdit()->displayText(), kilobytes);
    QCOMPARE(w->statusText(), message);
    QCOMPARE(ui(w).periodTimer()->isActive(), periodTimer);
}

void TestWindowOptions::loading_data()
{
    // A variant map, so that a row can store a value of the wrong type as well as text.
    QTest::addColumn<QVariantMap>("stored");
    addStateColumns();

    const QVariant one = QStringLiteral("1");
    QTest::newRow("empty store") << QVariantMap{} << QStringList{} << QStringList{} << ""
                                 << ""
                                 << "    "
                                 << "" << QStringList{} << false;
    // A flag is on because its name exists, whatever its data: even "0" turns the box on, and the
    // loading writes it back as "1".
    QTest::newRow("RunMinimized 0 counts as on, stored again as 1")
        << QVariantMap{{"RunMinimized", "0"}} << QStringList{"CheckBox2"} << QStringList{} << ""
        << ""
        << "    "
        << "" << QStringList{"RunMinimized=1"} << false;
    QTest::newRow("a flag of another type counts as on")
        << QVariantMap{{"Preview", QStringList{"a", "b"}}} << QStringList{"CheckBox4"}
        << QStringList{} << ""
        << ""
        << "    "
        << "" << QStringList{"Preview=1"} << false;
    // LAN locks the AutoClean side: CheckBox3, CheckBox6, ComboBox1 and the two labels. The
    // running period locks its own minutes, Edit2, as well. This is the one loading row where the
    // period timer runs.
    QTest::newRow("LAN, period of 15")
        << QVariantMap{{"LAN", one}, {"Period", one}, {"Minutes", "15"}}
        << QStringList{"CheckBox8", "CheckBox5"}
        << QStringList{"CheckBox3", "Label5", "CheckBox6", "Label7", "ComboBox1", "Edit2"} << "15"
        << ""
        << "    "
        << "" << QStringList{"LAN=1", "Minutes=15", "Period=1"} << true;
    // A refused option is off in the window but stays in the store: Period=1 and Minutes=15 are
    // still there afterwards, although the box is off and the minutes show empty.
    QTest::newRow("period without LAN or AutoClean")
        << QVariantMap{{"Period", one}, {"Minutes", "15"}} << QStringList{} << QStringList{} << ""
        << ""
        << "    "
        << "Please select LAN User or When I connect to the Net... !"
        << QStringList{"Minutes=15", "Period=1"} << false;
    // The refusal concerns the period alone. AutoClean is loaded and keeps its effect, the lock on
    // CheckBox8.
    QTest::newRow("period without minutes")
        << QVariantMap{{"AutoClean", one}, {"Period", one}} << QStringList{"CheckBox3"}
        << QStringList{"CheckBox8"} << ""
        << ""
        << "    "
        << "Select value for minutes!" << QStringList{"AutoClean=1", "Period=1"} << false;
    // The period is accepted with AutoClean in place of LAN, and the minutes are locked as usual,
    // but the period timer stays stopped: it needs LAN.
    QTest::newRow("AutoClean, wait 10, period 5 without LAN")
        << QVariantMap{{"AutoClean", one},
                       {"Wait", one},
                       {"Seconds", "10"},
                       {"Period", one},
                       {"Minutes", "5"}}
        << QStringList{"CheckBox3", "CheckBox6", "CheckBox5"}
        << QStringList{"CheckBox8", "ComboBox1", "Edit2"} << "5"
        << "10"
        << "    "
        << "" << QStringList{"AutoClean=1", "Minutes=5", "Period=1", "Seconds=10", "Wait=1"}
        << false;
    QTest::newRow("wait without AutoClean")
        << QVariantMap{{"Wait", one}, {"Seconds", "10"}} << QStringList{} << QStringList{} << ""
        << ""
        << "    "
        << "Please select When I connect to the Net... !" << QStringList{"Seconds=10", "Wait=1"}
        << false;
    QTest::newRow("wait without seconds")
        << QVariantMap{{"AutoClean", one}, {"Wait", one}} << QStringList{"CheckBox3"}
        << QStringList{"CheckBox8"} << ""
        << ""
        << "    "
        << "Select value for seconds!" << QStringList{"AutoClean=1", "Wait=1"} << false;
    // The size is kept as text, so the leading zero of "0250" survives loading and storing. The
    // field is locked while its box is on.
    QTest::newRow("large messages 0250")
        << QVariantMap{{"AutoCleanLarge", "0250"}, {"CleanBySize", one}}
        << QStringList{"CheckBox9", "CheckBox10"} << QStringList{"MaskEdit1"} << ""
        << ""
        << "0250"
        << "" << QStringList{"AutoCleanLarge=0250", "CleanBySize=1"} << false;
    // Four blanks are what an empty field holds, so a stored value of blanks counts as no size and
    // the box is refused. The stored blanks are left as they are.
    QTest::newRow("large messages blank")
        << QVariantMap{{"AutoCleanLarge", "    "}} << QStringList{} << QStringList{} << ""
        << ""
        << "    "
        << "Enter value for KB!" << QStringList{"AutoCleanLarge=    "} << false;
    // Here the loading does remove stored flags: Preview, ShowList and CleanBySize go from the
    // store when AutoCleanAll turns their boxes off, and just AutoCleanAll=1 is left.
    QTest::newRow("clean all turns the four boxes off")
        << QVariantMap{{"Preview", one},
                       {"ShowList", one},
                       {"CleanBySize", one},
                       {"AutoCleanAll", one}}
        << QStringList{"CheckBox11"}
        << QStringList{"CheckBox4", "CheckBox7", "CheckBox9", "CheckBox10", "MaskEdit1"} << ""
        << ""
        << "    "
        << "" << QStringList{"AutoCleanAll=1"} << false;
    // A text value of another type ends the loading there: Preview (step 6) is loaded, the
    // period (step 9) and the work directory (step 15) are not.
    QTest::newRow("minutes not text ends the loading")
        << QVariantMap{{"Preview", one},
                       {"Minutes", QStringList{"1", "5"}},
                       {"LAN", one},
                       {"Period", one}}
        << QStringList{"CheckBox8", "CheckBox4"}
        << QStringList{"CheckBox3", "Label5", "CheckBox6", "Label7", "ComboBox1"} << ""
        << ""
        << "    "
        << "" << QStringList{"LAN=1", "Minutes=?", "Period=1", "Preview=1"} << false;
}

// Plants the row's values, starts the window on them and compares first what the window shows,
// then what the loading left in the store.
void TestWindowOptions::loading()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QStringList, storedAfter);

    // The key has to exist before the raw values go under it. For the empty row it also means that
    // the key is there but holds nothing.
    Options::ensureOptionsKey();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        m_f->store.writeRaw(kOptionsGroup, it.key(), it.value());
    // Makes the start read the values from disk, as a new run of the program would.
    m_f->store.reopenFromDisk();

    MainWindow *w = m_f->start();
    expectWindowState(w);
    // A check that failed in the helper has only ended the helper. Without this return the test
    // would go on and report follow-up failures.
    if (QTest::currentTestFailed())
        return;
    QFETCH(QString, message);
    // The timer that takes a message away again runs exactly when the loading left a message.
    QCOMPARE(ui(w).statusExpiryTimer()->isActive(), !message.isEmpty());

    QStringList after;
    RegistryKey key;
    QVERIFY(key.openKey(Options::kOptionsKey, false));
    for (const QString &name : storedNames()) {
        QString data;
        // readString() throws StoreError for a value that isn't text. The "?" stands for such a
        // value in the row, as in "Minutes=?", and the rest of the names can still be compared.
        try {
            data = key.readString(name);
        } catch (const StoreError &) {
            data = QStringLiteral("?");
        }
        after << name + QLatin1Char('=') + data;
    }
    QCOMPARE(after, storedAfter);
    // Step 15 stores the work directory; a loading that ended earlier does not get there.
    const bool endedEarly = storedAfter.contains(QStringLiteral("Minutes=?"));
    QCOMPARE(Options::isSet(Options::kWorkDir), !endedEarly);
    // The window and the store must agree: when the loading ended before the work directory was
    // stored, the window has none either.
    QCOMPARE(w->workDir().isEmpty(), endedEarly);
}

void TestWindowOptions::firstStartWritesWorkDir()
{
    MainWindow *w = m_f->start();
    // The directory is stored with the platform's own separators, so the expected text is
    // converted the same way before comparing.
    const QString cwd = QDir::toNativeSeparators(QDir::currentPath());
    QCOMPARE(Options::workDir(), cwd);
    QCOMPARE(w->workDir(), cwd);
    // The spammer list's file is looked for in the work directory. The same check after the second
    // start shows that it follows the stored directory, not the current one.
    QCOMPARE(w->spamersPath(), QDir(m_f->work.path()).filePath(QStringLiteral("Spamers.txt")));
    // The first window goes before the folder changes, so the next start has nothing but the store
    // to take the work directory from.
    m_f->w.reset();

    // A later start in another folder keeps the first one.
    QTemporaryDir elsewhere;
    QDir::setCurrent(elsewhere.path());
    w = m_f->start();
    QCOMPARE(w->workDir(), cwd);
    QCOMPARE(w->spamersPath(), QDir(m_f->work.path()).filePath(QStringLiteral("Spamers.txt")));
}

// One step of a changes_data script: "check:Box", "uncheck:Box", "pick:Combo:text",
// "type:MaskEdit1:digits".
void TestWindowOptions::act(const QString &step)
{
    // The parts are split at colons, so neither an object name nor a text in a step can contain
    // one. "pick:Edit2:15" gives p[1] = "Edit2" and p[2] = "15".
    const QStringList p = step.split(QLatin1Char(':'));
    MainWindow *w = m_f->w.get();
    if (p[0] == QLatin1String("check") || p[0] == QLatin1String("uncheck")) {
        QCheckBox *b = m_f->box(p[1]);
        // click() does nothing on a disabled box. Without this check a script that meets an
        // unexpected lock would run on and fail later with a misleading difference.
        QVERIFY2(b->isEnabled(), qPrintable(step));
        // A click toggles, so it is sent only when the box isn't yet in the wanted state. It is a
        // click rather than setChecked() so that the box reacts as it does to a user.
        if (b->isChecked() != (p[0] == QLatin1String("check")))
            b->click();
    } else if (p[0] == QLatin1String("pick")) {
        auto *combo = w->findChild<QComboBox *>(p[1]);
        const int index = combo->findText(p[2]);
        // findText() gives -1 for a text that is no item, and setting that index would quietly
        // empty the combo instead of failing the step.
        QVERIFY2(index >= 0 && combo->isEnabled(), qPrintable(step));
        combo->setCurrentIndex(index);
    } else if (p[0] == QLatin1String("type")) {
        ui(w).sizeLimitEdit()->setFocus();
        // Typing starts at the first place, wherever the cursor was, so "0250" fills the four
        // places from the left.
        ui(w).sizeLimitEdit()->setCursorPosition(0);
        QTest::keyClicks(ui(w).sizeLimitEdit(), p[2]);
    }
}

// The scripts start from an empty store. In this table a refused or switched-off option leaves
// nothing stored, unlike in loading(), where a refused value stays.
void TestWindowOptions::changes_data()
{
    QTest::addColumn<QStringList>("steps");
    addStateColumns();

    // Turning CheckBox4 on and off again removes its name from the store. It must not be stored as
    // "0", because the loading would count that as on.
    QTest::newRow("simple flags") << QStringList{"check:CheckBox2", "check:CheckBox4",
                                                 "check:CheckBox7", "check:CheckBox9",
                                                 "uncheck:CheckBox4"}
                                  << QStringList{"CheckBox2", "CheckBox7", "CheckBox9"}
                                  << QStringList{} << ""
                                  << ""
                                  << "    "
                                  << "" << QStringList{"CleanBySize", "RunMinimized", "ShowList"}
                                  << false;
    // The refusal turns the box back off and also empties the minutes picked before it, so neither
    // Period nor Minutes is stored.
    QTest::newRow("period needs LAN or AutoClean")
        << QStringList{"pick:Edit2:15", "check:CheckBox5"} << QStringList{} << QStringList{} << ""
        << ""
        << "    "
        << "Please select LAN User or When I connect to the Net... !" << QStringList{} << false;
    QTest::newRow("period needs minutes")
        << QStringList{"check:CheckBox8", "check:CheckBox5"} << QStringList{"CheckBox8"}
        << QStringList{"CheckBox3", "Label5", "CheckBox6", "Label7", "ComboBox1"} << ""
        << ""
        << "    "
        << "Select value for minutes!" << QStringList{"LAN"} << false;
    // The order matters: LAN and the minutes must be set before the period is turned on, or the
    // click is refused as in the two rows above.
    QTest::newRow("LAN period runs the period timer")
        << QStringList{"check:CheckBox8", "pick:Edit2:15", "check:CheckBox5"}
        << QStringList{"CheckBox8", "CheckBox5"}
        << QStringList{"CheckBox3", "Label5", "CheckBox6", "Label7", "ComboBox1", "Edit2"} << "15"
        << ""
        << "    "
        << "" << QStringList{"LAN", "Minutes", "Period"} << true;
    // Turning the period off removes Minutes along with Period. LAN stays on, so its five locks
    // stay, and just Edit2 is free again.
    QTest::newRow("period off unlocks and empties minutes")
        << QStringList{"check:CheckBox8", "pick:Edit2:15", "check:CheckBox5", "uncheck:CheckBox5"}
        << QStringList{"CheckBox8"}
        << QStringList{"CheckBox3", "Label5", "CheckBox6", "Label7", "ComboBox1"} << ""
        << ""
        << "    "
        << "" << QStringList{"LAN"} << false;
    QTest::newRow("wait needs AutoClean")
        << QStringList{"pick:ComboBox1:10", "check:CheckBox6"} << QStringList{} << QStringList{}
        << ""
        << ""
        << "    "
        << "Please select When I connect to the Net... !" << QStringList{} << false;
    QTest::newRow("wait needs seconds")
        << QStringList{"check:CheckBox3", "check:CheckBox6"} << QStringList{"CheckBox3"}
        << QStringList{"CheckBox8"} << ""
        << ""
        << "    "
        << "Select value for seconds!" << QStringList{"AutoClean"} << false;
    // One click undoes three options: waiting and period depend on AutoClean here, so both go off,
    // their values are emptied, the five names leave the store and CheckBox8 is unlocked.
    QTest::newRow("AutoClean off clears waiting and period")
        << QStringList{"check:CheckBox3", "pick:ComboBox1:10", "check:CheckBox6",
                       "pick:Edit2:5",    "check:CheckBox5",   "uncheck:CheckBox3"}
        << QStringList{} << QStringList{} << ""
        << ""
        << "    "
        << "" << QStringList{} << false;
    QTest::newRow("LAN off clears the period")
        << QStringList{"check:CheckBox8", "pick:Edit2:30", "check:CheckBox5", "uncheck:CheckBox8"}
        << QStringList{} << QStringList{} << ""
        << ""
        << "    "
        << "" << QStringList{} << false;
    QTest::newRow("AutoClean and LAN exclude each other")
        << QStringList{"check:CheckBox3"} << QStringList{"CheckBox3"} << QStringList{"CheckBox8"}
        << ""
        << ""
        << "    "
        << "" << QStringList{"AutoClean"} << false;
    // The size is stored when its box is turned on. Once on, the field is locked, so what is shown
    // and what is stored can't drift apart.
    QTest::newRow("kilobytes 0250 locked while on")
        << QStringList{"type:MaskEdit1:0250", "check:CheckBox10"} << QStringList{"CheckBox10"}
        << QStringList{"MaskEdit1"} << ""
        << ""
        << "0250"
        << "" << QStringList{"AutoCleanLarge"} << false;
    QTest::newRow("kilobytes off blanks and unlocks")
        << QStringList{"type:MaskEdit1:0250", "check:CheckBox10", "uncheck:CheckBox10"}
        << QStringList{} << QStringList{} << ""
        << ""
        << "    "
        << "" << QStringList{} << false;
    QTest::newRow("kilobytes needed")
        << QStringList{"check:CheckBox10"} << QStringList{} << QStringList{} << ""
        << ""
        << "    "
        << "Enter value for KB!" << QStringList{} << false;
    // The typed 0250 is lost too: turning CheckBox10 off blanks the field and removes
    // AutoCleanLarge, and the field is then locked empty.
    QTest::newRow("clean all turns off and locks four boxes")
        << QStringList{"check:CheckBox4",     "check:CheckBox7",  "check:CheckBox9",
                       "type:MaskEdit1:0250", "check:CheckBox10", "check:CheckBox11"}
        << QStringList{"CheckBox11"}
        << QStringList{"CheckBox4", "CheckBox7", "CheckBox9", "CheckBox10", "MaskEdit1"} << ""
        << ""
        << "    "
        << "" << QStringList{"AutoCleanAll"} << false;
    // Unlocking doesn't bring back the earlier state: CheckBox4 was on before and stays off, and
    // nothing is left in the store.
    QTest::newRow("clean all off unlocks, boxes stay off")
        << QStringList{"check:CheckBox4", "check:CheckBox11", "uncheck:CheckBox11"} << QStringList{}
        << QStringList{} << ""
        << ""
        << "    "
        << "" << QStringList{} << false;
}

void TestWindowOptions::changes()
{
    QFETCH(QStringList, steps);

    MainWindow *w = m_f->start();
    w->show();
    for (const QString &step : steps) {
        act(step);
        // The later steps build on this one, so the script stops at the first that fails.
        if (QTest::currentTestFailed())
            return;
    }
    expectWindowState(w);
    if (QTest::currentTestFailed())
        return;
    QFETCH(QStringList, checked);
    QFETCH(QString, minutes);
    QFETCH(QStringList, storedAfter);
    // From here on the values are read back from disk, which shows that the changes were really
    // written and not just held in memory.
    m_f->store.reopenFromDisk();
    QCOMPARE(storedNames(), storedAfter);
    if (storedAfter.contains(QStringLiteral("Minutes")))
        QCOMPARE(Options::text(Options::kMinutes), minutes);
    // 0250 is the one size the scripts of this table type, so it is compared as a fixed text. A
    // row with another size would need a column for it.
    if (storedAfter.contains(QStringLiteral("AutoCleanLarge")))
        QCOMPARE(Options::text(Options::kAutoCleanLarge), QStringLiteral("0250"));
    // Under "clean all" the locked field is also painted grey; being disabled isn't enough.
    if (checked.contains(QStringLiteral("CheckBox11")))
        QCOMPARE(ui(w).sizeLimitEdit()->palette().color(QPalette::Base), QColor(0xC0, 0xC0, 0xC0));
    // The refusals in these scripts appear in the status line alone. None of them may open a
    // question.
    QVERIFY(m_f->answers.asked.isEmpty());
}

// A second message within the time of the first replaces its text but goes away at the first one's
// time.
void TestWindowOptions::messageExpiryIsNotRestarted()
{
    MainWindow *w = m_f->start();
    ui(w).cleanPeriodicallyBox()->click();
    QVERIFY(ui(w).statusExpiryTimer()->isActive());
    // The pause makes a restart visible: about 2940 ms are left after it, while a restarted timer
    // would be back near 3000 and fail the comparison below.
    QTest::qWait(60);
    const int left = ui(w).statusExpiryTimer()->remainingTime();
    ui(w).waitBox()->click();
    QCOMPARE(w->statusText(), QStringLiteral("Please select When I connect to the Net... !"));
    QVERIFY2(ui(w).statusExpiryTimer()->remainingTime() <= left, qPrintable(QString::number(left)));
    QCOMPARE(ui(w).statusExpiryTimer()->interval(), 3000);
}

void TestWindowOptions::pickListsSelectByTypedDigits_data()
{
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QStringList>("keys");  // each entry typed after the type-ahead's pause
    QTest::addColumn<QStringList>("shown"); // the text after each entry
    QTest::newRow("minutes: 1, 15, 5")
        << "Edit2" << QStringList{"1", "15", "5"} << QStringList{"1", "15", "5"};
    // There is no item 9, so "9" already selects 90, the item it begins. Typing "90" in full then
    // selects the same one.
    QTest::newRow("minutes: 9 then 90")
        << "Edit2" << QStringList{"9", "90"} << QStringList{"90", "90"};
    // A key that continues nothing starts a new search: "4" "7" finds no 47, so 4 is dropped.
    QTest::newRow("minutes: 47 is no item") << "Edit2" << QStringList{"47"} << QStringList{"70"};
    QTest::newRow("seconds: 5, 55, 2")
        << "ComboBox1" << QStringList{"5", "55", "2"} << QStringList{"5", "55", "20"};
    QTest::newRow("letters and signs select nothing")
        << "ComboBox1" << QStringList{"x", "-", " "} << QStringList{"", "", ""};
}

// Pick, don't type: no typed character reaches the field, but digits select the item they begin.
void TestWindowOptions::pickListsSelectByTypedDigits()
{
    QFETCH(QString, combo);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, shown);
    MainWindow *w = m_f->start();
    w->show();
    // A widget gets the keyboard focus only in the active window, and the focus may arrive a
    // little later, hence the waiting check below.
    QApplication::setActiveWindow(w);
    auto *list = w->findChild<QComboBox *>(combo);
    QVERIFY(list);
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    for (int i = 0; i < keys.size(); ++i) {
        // Waiting longer than the type-ahead's pause ends the search before. Otherwise "1"
        // followed by "15" would be taken as one search for 115.
        QTest::qWait(QApplication::keyboardInputInterval() + 50);
        // The keys go to whichever widget really holds the focus, which may be a part of the combo
        // box instead of the combo box itself.
        QTest::keyClicks(QApplication::focusWidget(), keys[i]);
        QCOMPARE(list->currentText(), shown[i]);
        // The combo has a text field of its own. It has to show the chosen item and not the typed
        // characters, so "9" must read 90 here as well.
        QCOMPARE(list->lineEdit()->text(), shown[i]);
    }
    // Backspace must not eat into the text either: the last choice stays whole.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    QCOMPARE(list->currentText(), shown.last());
}

// A click anywhere in the empty KB field puts the cursor on the first blank, so the digits
// typed next go in.
void TestWindowOptions::kilobyteFieldClickGoesToTheFirstBlank_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("after");
    QTest::newRow("empty") << ""
                           << "25"
                           << "25  ";
    // The click must put the cursor at 1, behind the "3", so that "0" gives "30  ". A cursor left
    // at the far end would not produce that.
    QTest::newRow("one digit") << "3"
                               << "0"
                               << "30  ";
}

void TestWindowOptions::kilobyteFieldClickGoesToTheFirstBlank()
{
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(QString, after);
    MainWindow *w = m_f->start();
    w->show();
    QApplication::setActiveWindow(w);
    // The click below is placed by the field's geometry, so the window has to be on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(w));
    ui(w).sizeLimitEdit()->setText(before);
    const QRect r = ui(w).sizeLimitEdit()->rect();
    // The click lands near the right edge, far from the first blank, so the cursor gets there only
    // if the field moves it.
    QTest::mouseClick(ui(w).sizeLimitEdit(), Qt::LeftButton, {},
                      QPoint(r.right() - 2, r.center().y()));
    QTRY_VERIFY(ui(w).sizeLimitEdit()->hasFocus());
    QCOMPARE(ui(w).sizeLimitEdit()->cursorPosition(), before.size());
    QTest::keyClicks(ui(w).sizeLimitEdit(), typed);
    QCOMPARE(ui(w).sizeLimitEdit()->displayText(), after);
}

void TestWindowOptions::incompleteKilobytesRefused()
{
    MainWindow *w = m_f->start();
    w->show();
    QApplication::setActiveWindow(w);
    // Digits with a blank between them are no size.
    ui(w).sizeLimitEdit()->setFocus();
    ui(w).sizeLimitEdit()->setCursorPosition(0);
    QTest::keyClicks(ui(w).sizeLimitEdit(), QStringLiteral("1"));
    // Right steps over the second place and leaves it blank, so the "2" goes into the third.
    QTest::keyClick(ui(w).sizeLimitEdit(), Qt::Key_Right);
    QTest::keyClicks(ui(w).sizeLimitEdit(), QStringLiteral("2"));
    QCOMPARE(ui(w).sizeLimitEdit()->displayText(), QStringLiteral("1 2 "));
    ui(w).hostEdit()->setFocus();
    // The field takes the focus back from the host field after the question, which may happen a
    // moment later, so the check waits for it.
    QTRY_VERIFY(ui(w).sizeLimitEdit()->hasFocus());
    // One attempt to leave asks once. The focus moving to and fro must not ask again.
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(m_f->answers.asked.first().text,
             QStringLiteral("Invalid input value.  Use escape key to abandon changes"));
    // Escape puts back what the field held; then it can be left.
    QTest::keyClick(ui(w).sizeLimitEdit(), Qt::Key_Escape);
    QCOMPARE(ui(w).sizeLimitEdit()->displayText(), QStringLiteral("    "));
    ui(w).hostEdit()->setFocus();
    QTRY_VERIFY(ui(w).hostEdit()->hasFocus());
    // The count is still one: after Escape the field was left without a second question.
    QCOMPARE(m_f->answers.asked.size(), 1);

    // Four digits, leading zeros included, are a value.
    ui(w).sizeLimitEdit()->setFocus();
    ui(w).sizeLimitEdit()->setCursorPosition(0);
    QTest::keyClicks(ui(w).sizeLimitEdit(), QStringLiteral("0007"));
    ui(w).hostEdit()->setFocus();
    QTRY_VERIFY(ui(w).hostEdit()->hasFocus());
    QCOMPARE(m_f->answers.asked.size(), 1);
    ui(w).autoDeleteLargeBox()->click();
    // The zeros are stored as typed: the value is the text "0007", not the number 7.
    QCOMPARE(Options::text(Options::kAutoCleanLarge), QStringLiteral("0007"));
}

// One to four digits are a size: "200" is taken as it stands, left without a question, stored,
// loaded again at the next start, and is the limit the clean by size reads.
void TestWindowOptions::fewerDigitsAreASize_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("one") << "7"
                         << "7   ";
    QTest::newRow("three") << "200"
                           << "200 ";
    QTest::newRow("four") << "1024"
                          << "1024";
}

void TestWindowOptions::fewerDigitsAreASize()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    MainWindow *w = m_f->start();
    w->show();
    QApplication::setActiveWindow(w);
    ui(w).sizeLimitEdit()->setFocus();
    ui(w).sizeLimitEdit()->setCursorPosition(0);
    QTest::keyClicks(ui(w).sizeLimitEdit(), typed);
    ui(w).hostEdit()->setFocus();
    QTRY_VERIFY(ui(w).hostEdit()->hasFocus());
    // The blanks behind the digits are no gap, so the field is left without the question that "1 2
    // " raises.
    QVERIFY(m_f->answers.asked.isEmpty());
    ui(w).autoDeleteLargeBox()->click();
    QVERIFY(ui(w).autoDeleteLargeBox()->isChecked());
    QVERIFY(!ui(w).sizeLimitEdit()->isEnabled());
    // The stored text is the padded one, "200 " for a typed "200", while text() in the next line
    // gives the digits without the blanks.
    QCOMPARE(Options::text(Options::kAutoCleanLarge), shown);
    QCOMPARE(ui(w).sizeLimitEdit()->text(), typed);

    m_f->store.reopenFromDisk();
    // The second start reads the padded text back, and it must pass as a size again: the box is on
    // and the field shows the same four places.
    w = m_f->start();
    QVERIFY(ui(w).autoDeleteLargeBox()->isChecked());
    QCOMPARE(ui(w).sizeLimitEdit()->displayText(), shown);
}

void TestWindowOptions::startWithWindows()
{
    // An entry from an earlier session loads the box on, and is written again.
    QVERIFY(Autostart::setEnabled(true, QString(), QStringLiteral("/old/place/quellmail")));
    MainWindow *w = m_f->start();
    QVERIFY(ui(w).startWithSystemBox()->isChecked());
    QFile entry(Autostart::entryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    // The entry was planted with another program path. That this program's path is in it now shows
    // that the start wrote it again.
    QVERIFY(entry.readAll().contains(QCoreApplication::applicationFilePath().toUtf8()));
    entry.close();

    ui(w).startWithSystemBox()->click();
    QVERIFY(!Autostart::isEnabled());
    ui(w).startWithSystemBox()->click();
    QVERIFY(Autostart::isEnabled());
    // Leaves the box off, so that the click in the next part tries to turn it on.
    ui(w).startWithSystemBox()->click();

    // Where the entry cannot be written the box stays off, silently.
    QFile blocker(m_f->store.configHome() + QStringLiteral("/autostart"));
    // The autostart folder is replaced by a plain file of the same name. No entry can then be
    // created below it, whatever rights the test runs with.
    QVERIFY(QDir(blocker.fileName()).removeRecursively());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ui(w).startWithSystemBox()->click();
    QVERIFY(!ui(w).startWithSystemBox()->isChecked());
    QVERIFY(m_f->answers.asked.isEmpty());
    QCOMPARE(w->statusText(), QString());
}

void TestWindowOptions::uninstall()
{
    // LAN, minutes and period together make the window start with its period timer running, so the
    // test can show that uninstalling stops it.
    Options::setFlag(Options::kLan, true);
    Options::setText(Options::kMinutes, QStringLiteral("15"));
    Options::setFlag(Options::kPeriod, true);
    Options::setText(Options::kAutoCleanLarge, QStringLiteral("0250"));
    Options::setFlag(Options::kPreview, true);
    Options::setText(Options::kDefaultAccount, QStringLiteral("1"));
    {
        RegistryKey key;
        QVERIFY(key.openKey(QStringLiteral("\\Software\\Quell Mail\\Accounts\\Home"), true));
        key.writeString(QStringLiteral("Host"), QStringLiteral("pop.example"));
    }
    QVERIFY(Autostart::setEnabled(true));
    MainWindow *w = m_f->start();
    QVERIFY(ui(w).lanUserBox()->isChecked());
    QVERIFY(ui(w).cleanPeriodicallyBox()->isChecked());
    QVERIFY(ui(w).periodTimer()->isActive());

    // The prepared answer to the next question, here No: the question is recorded and nothing may
    // change.
    m_f->answers.confirms = {false};
    ui(w).uninstallAction()->trigger();
    QCOMPARE(m_f->answers.asked.size(), 1);
    QCOMPARE(m_f->answers.asked.first().title, QStringLiteral("Confirm"));
    QCOMPARE(m_f->answers.asked.first().text,
             QStringLiteral("Ar you sure?\nEvery stored account, password, sign-in, trusted "
                            "certificate and option goes, and the memory of judged messages; "
                            "Spamers.txt and the copies of deleted messages stay."));
    QVERIFY(Options::programKeyExists());
    QVERIFY(Options::isSet(Options::kLan));
    QVERIFY(Autostart::isEnabled());

    // Yes: the store and the autostart entry go, and the window shows the options as a first
    // start does, without writing any of them back.
    m_f->answers.confirms = {true};
    ui(w).uninstallAction()->trigger();
    // The check of the store has to come before the fresh window below, because a start creates
    // the program's key again.
    m_f->store.reopenFromDisk();
    QVERIFY(!Options::programKeyExists());
    QVERIFY(!Autostart::isEnabled());
    // A second window on the emptied store serves as the model of a first start. The old window is
    // compared with it control by control, so locks and colours need no list of their own here.
    MainWindow fresh;
    m_f->store.reopenFromDisk();
    for (QCheckBox *box : w->findChildren<QCheckBox *>()) {
        const auto *first = fresh.findChild<QCheckBox *>(box->objectName());
        QVERIFY(first);
        QCOMPARE(box->isChecked(), first->isChecked());
        QCOMPARE(box->isEnabled(), first->isEnabled());
        // Being equal to the fresh window isn't enough: both have to be off.
        QVERIFY2(!box->isChecked(), qPrintable(box->objectName()));
    }
    for (const char *name : {"Edit2", "ComboBox1", "MaskEdit1", "Label5", "Label7"}) {
        const auto *now = w->findChild<QWidget *>(QLatin1String(name));
        const auto *first = fresh.findChild<QWidget *>(QLatin1String(name));
        QVERIFY(now && first);
        QCOMPARE(now->isEnabled(), first->isEnabled());
        // The background is compared too, because a lock can paint a field grey, and that has to
        // go with the lock.
        QCOMPARE(now->palette().color(QPalette::Base), first->palette().color(QPalette::Base));
    }
    QCOMPARE(ui(w).periodMinutesCombo()->currentText(), QString());
    QCOMPARE(ui(w).sizeLimitEdit()->displayText(), QStringLiteral("    "));
    QVERIFY(!ui(w).periodTimer()->isActive());
    // The fresh window made the Options key (a first start does); this one wrote nothing.
    QVERIFY(!Options::isSet(Options::kLan));
    QVERIFY(!Options::isSet(Options::kPeriod));

    // The next start is a first start, "Start with Windows" off.
    m_f->w.reset();
    w = m_f->start();
    QVERIFY(!ui(w).lanUserBox()->isChecked());
    QVERIFY(!ui(w).startWithSystemBox()->isChecked());
    // The work directory was stored anew by this start, from the current folder.
    QCOMPARE(Options::workDir(), QDir::toNativeSeparators(QDir::currentPath()));
}

QTEST_MAIN(TestWindowOptions)
// The real box: the warning icon, its two lines, No as the default; Enter answers No and
// nothing goes.
void TestWindowOptions::uninstallQuestionWarnsAndDefaultsToNo()
{
    // One stored option gives the last check something that a wrong Yes would have removed.
    Options::setFlag(Options::kLan, true);
    MainWindow *w = m_f->start();
    w->show();
    // Without an answerer the program shows its real message box, which the other tests replace
    // with recorded answers.
    Dialogs::setAnswerer(nullptr);
    // A failed check returns early, so the answerer is put back by the guard and not by a last
    // line that might be skipped.
    const auto restore = qScopeGuard([this] { Dialogs::setAnswerer(&m_f->answers); });
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QString defaultText;
    // trigger() below doesn't return while the box is open. The timer is set beforehand and fires
    // in the box's own event loop, where it reads the box and closes it. The locals are captured
    // by reference and are filled in by the time trigger() returns.
    QTimer::singleShot(0, w, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        icon = box->icon();
        text = box->text();
        defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
        // Return is sent to the box and not to a button, so it presses whichever button is the
        // default.
        QTest::keyClick(box, Qt::Key_Return);
    });
    ui(w).uninstallAction()->trigger();
    QCOMPARE(icon, QMessageBox::Warning);
    // The button's text includes the mnemonic's ampersand.
    QCOMPARE(defaultText, QStringLiteral("&No"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first(), QStringLiteral("Ar you sure?"));
    QVERIFY(lines.last().contains(QStringLiteral("Spamers.txt")));
    // Closing the box by its default left the store as it was, so Enter did count as No.
    QVERIFY(Options::programKeyExists());
    QVERIFY(Options::isSet(Options::kLan));
}

#include "tst_windowoptions.moc"
