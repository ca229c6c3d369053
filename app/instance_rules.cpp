#include "app/instance_rules.h"

namespace velmo::app {

bool instance_object_trusted(bool owned_by_user, std::optional<std::uint32_t> integrity_rid) {
    return owned_by_user && integrity_rid.value_or(kMediumIntegrityRid) >= kMediumIntegrityRid;
}

}  // namespace velmo::app
