#pragma once

#include "gui/dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// An answerer for tests: queues of the next answers and a record of every box asked. An
// empty queue answers No / Cancel / an empty name.
class ScriptedAnswerer : public DialogAnswerer
{
public:
    ScriptedAnswerer() { Dialogs::setAnswerer(this); }
    ~ScriptedAnswerer() override
    {
        if (Dialogs::answerer() == this)
            Dialogs::setAnswerer(nullptr);
    }
    ScriptedAnswerer(const ScriptedAnswerer &) = delete;
    ScriptedAnswerer &operator=(const ScriptedAnswerer &) = delete;

    QList<bool> confirms;  // next answers to confirm boxes
    QList<bool> replaces;  // next answers to "already exists" questions of save dialogs
    QStringList inputs;    // next texts of input boxes (an entry of "\x1b" cancels)
    QStringList fileNames; // next chosen file names (an empty entry cancels)
    QList<Asked> asked;    // every box, in order
    // Runs while a box is "open", e.g. to act in the middle of a run.
    std::function<void(const Asked &)> onAsk;

    QList<Asked> askedOf(Kind kind) const
    {
        QList<Asked> out;
        for (const Asked &a : asked)
            if (a.kind == kind)
                out.append(a);
        return out;
    }

    void message(const Asked &a) override { record(a); }
    bool confirm(const Asked &a) override
    {
        record(a);
        QList<bool> &queue = a.kind == Kind::Replace ? replaces : confirms;
        return queue.isEmpty() ? false : queue.takeFirst();
    }
    bool input(const Asked &a, QString *text) override
    {
        record(a);
        if (inputs.isEmpty() || inputs.first() == QStringLiteral("\x1b")) {
            if (!inputs.isEmpty())
                inputs.removeFirst();
            return false;
        }
        *text = inputs.takeFirst();
        return true;
    }
    QString fileName(const Asked &a) override
    {
        record(a);
        return fileNames.isEmpty() ? QString() : fileNames.takeFirst();
    }

private:
    void record(const Asked &a)
    {
        asked.append(a);
        if (onAsk)
            onAsk(a);
    }
};
