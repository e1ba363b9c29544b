#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace mivo::testsupport
{

/// One step of a step table: what the machine is fed, next to what it must answer.
template <typename Input = QString> struct StepRow {
    Input input;
    QString answer;
};
/// A step table: its steps in order.
template <typename Input = QString> using StepRows = QList<StepRow<Input>>;

inline QString describeInput(const QString& input)
{
    return input;
}
inline QString describeInput(const QByteArray& input)
{
    return QString::fromLatin1(input.toPercentEncoding(" /:@"));
}

/// Runs a step table: feeds each input to `step` and compares its answer with the one wanted.
/// Empty when every answer was right, else which step went wrong and how (for QVERIFY_STEP).
template <typename Input, typename Step>
QString stepTableFailure(Step&& step, const StepRows<Input>& rows)
{
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QString answer = step(rows.at(i).input);
        if (answer != rows.at(i).answer)
            return QStringLiteral("step %1 \"%2\": got \"%3\", want \"%4\"")
                .arg(i)
                .arg(describeInput(rows.at(i).input), answer, rows.at(i).answer);
    }
    return {};
}

/// The same for inputs and answers in two lists of the same length.
template <typename Step>
QString stepTableFailure(Step&& step, const QStringList& inputs, const QStringList& answers)
{
    if (inputs.size() != answers.size())
        return QStringLiteral("%1 inputs, %2 answers").arg(inputs.size()).arg(answers.size());
    StepRows<QString> rows;
    for (qsizetype i = 0; i < inputs.size(); ++i)
        rows.append({inputs.at(i), answers.at(i)});
    return stepTableFailure(std::forward<Step>(step), rows);
}

} // namespace mivo::testsupport

Q_DECLARE_METATYPE(mivo::testsupport::StepRows<QString>)
Q_DECLARE_METATYPE(mivo::testsupport::StepRows<QByteArray>)
