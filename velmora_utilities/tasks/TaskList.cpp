/*
 * Keeps shared task handles and polls them on a message-thread timer. addHandle starts the timer;
 * each tick drops expired handles and stops the timer once the list is empty, so the timer runs
 * only while handles remain.
 */
#include "TaskList.h"

#include <algorithm>

namespace velmora_utilities
{

TaskList::~TaskList()
{
    // The timer is stopped first, so no tick can reach a list that is being destroyed.
    stopTimer();
}

void TaskList::addHandle (TaskHandlePtr handle)
{
    if (handle == nullptr)
        return;

    handles.push_back (std::move (handle));
    startTimer (timerIntervalMs);
    sendChangeMessage();
}

void TaskList::removeExpiredProgresses()
{
    const auto sizeBefore = handles.size();

    // remove_if keeps the survivors in their original order; addHandle ensures that no handle is
    // null.
    handles.erase (std::remove_if (handles.begin(), handles.end(),
                                   [] (const TaskHandlePtr& h) { return h->isExpired(); }),
                   handles.end());

    if (handles.size() < sizeBefore)
        sendChangeMessage();
}

void TaskList::timerCallback()
{
    removeExpiredProgresses();

    if (handles.empty())
        stopTimer();
}

} // namespace velmora_utilities
