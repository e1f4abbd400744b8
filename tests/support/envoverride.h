#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>

#include <optional>

// Sets environment variables for as long as it lives. Overrides of one variable may overlap (a
// test's init() often makes the next fixture before the last one is gone): the variable holds
// the newest live override's value, and once the last one is gone, what it held before the
// first. So nothing the test set outlives it: a program started afterwards does not write
// into a removed folder and make it again.
class EnvOverride
{
public:
    EnvOverride() = default;
    EnvOverride(const EnvOverride &) = delete;
    EnvOverride &operator=(const EnvOverride &) = delete;
    ~EnvOverride()
    {
        for (const QByteArray &name : std::as_const(m_names)) {
            Variable &v = registry()[name];
            for (qsizetype i = v.live.size() - 1; i >= 0; --i) {
                if (v.live.at(i).first == this)
                    v.live.removeAt(i);
            }
            if (v.live.isEmpty()) {
                apply(name, v.before);
                registry().remove(name);
            } else {
                apply(name, v.live.last().second);
            }
        }
    }

    void set(const char *name, const QByteArray &value) { override(name, value); }
    void unset(const char *name) { override(name, std::nullopt); }

private:
    using Value = std::optional<QByteArray>;
    struct Variable
    {
        Value before;
        QList<QPair<const EnvOverride *, Value>> live;
    };
    static QHash<QByteArray, Variable> &registry()
    {
        static QHash<QByteArray, Variable> variables;
        return variables;
    }
    static void apply(const QByteArray &name, const Value &value)
    {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }

    void override(const char *name, const Value &value)
    {
        const QByteArray key(name);
        auto it = registry().find(key);
        if (it == registry().end()) {
            Variable fresh;
            if (qEnvironmentVariableIsSet(name))
                fresh.before = qgetenv(name);
            it = registry().insert(key, fresh);
        }
        for (qsizetype i = it->live.size() - 1; i >= 0; --i) {
            if (it->live.at(i).first == this)
                it->live.removeAt(i);
        }
        it->live.append({this, value});
        if (!m_names.contains(key))
            m_names.append(key);
        apply(key, value);
    }

    QList<QByteArray> m_names;
};
