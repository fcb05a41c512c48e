#include "keyframe_plan.h"

bool isKeyframe(const KeyframePlan& plan, int64_t index, bool sceneCut)
{
    return plan.interval <= 1 || plan.lastKeyframe < 0 || index - plan.lastKeyframe >= plan.interval || sceneCut ||
           !plan.lastKeyHadSubject;
}

void keyframeDone(KeyframePlan& plan, int64_t index, bool hadSubject)
{
    plan.lastKeyframe = index;
    plan.lastKeyHadSubject = hadSubject;
}
