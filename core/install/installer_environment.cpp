#include "core/install/installer_environment.h"

#include "platform/hostpaths.h"

namespace installer_environment {

QProcessEnvironment build(const QProcessEnvironment &caller, const QString &searchPath,
                          const QList<QPair<QString, QString>> &hostVariables)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), searchPath);
    // The installer's output is read as UTF-8.
    environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    environment.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp/"));
    for (const char *name : kCarried) {
        const QString key = QString::fromLatin1(name);
        if (caller.contains(key))
            environment.insert(key, caller.value(key));
    }
    for (const auto &variable : hostVariables)
        environment.insert(variable.first, variable.second);
    return environment;
}

QProcessEnvironment forThisHost()
{
    return build(QProcessEnvironment::systemEnvironment(), host_paths::installerSearchPath(),
                 host_paths::installerHostVariables());
}

} // namespace installer_environment
