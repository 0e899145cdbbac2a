#pragma once
// The common base of everything stored in an object slot of the containers (integer-object lists,
// object maps). An owning container destroys what it holds through this virtual destructor.

namespace vbm::containers {

class Object {
public:
    virtual ~Object() = default;
};

}  // namespace vbm::containers
