/*
 * Builds the one-byte descriptor that setType hangs under a string field as its element.
 */
#include "engine/records/describe.h"

namespace dbDescribeDetail {

dbFieldDesc* makeStringElement() {
    auto* element = new dbFieldDesc("[]");
    setSizes(element, ftInt1, 1, 1);
    element->objectSize = 1;
    element->objectAlignment = 1;
    return element;
}

}  // namespace dbDescribeDetail
