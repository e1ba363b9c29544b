/*
 * Stores one flag; its change signal also refreshes yesEnabled.
 */
#include "customdialogstate.h"

namespace mivo::app
{

void CustomDialogState::setChecked(bool checked)
{
    if (m_checked == checked)
        return;
    m_checked = checked;
    emit checkedChanged();
}

} // namespace mivo::app
