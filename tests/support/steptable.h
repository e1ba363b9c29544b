#pragma once

#include <QString>
#include <QStringList>

namespace mivo::testsupport
{

/// Runs a step table: feeds each input to `step` and compares its answer with the one wanted.
/// Empty when every answer was right, else which step went wrong and how (for QVERIFY_STEP).
template <typename Step>
QString stepTableFailure(Step&& step, const QStringList& inputs, const QStringList& answers)
{
    if (inputs.size() != answers.size())
        return QStringLiteral("%1 inputs, %2 answers").arg(inputs.size()).arg(answers.size());
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        const QString answer = step(inputs.at(i));
        if (answer != answers.at(i))
            return QStringLiteral("step %1 \"%2\": got \"%3\", want \"%4\"")
                .arg(i)
                .arg(inputs.at(i), answer, answers.at(i));
    }
    return {};
}

} // namespace mivo::testsupport
