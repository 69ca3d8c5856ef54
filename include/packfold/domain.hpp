#pragma once

namespace packfold {

// The simulation box. When `periodic` is set, all three directions wrap.
struct Domain {
    double length_x;
    double length_y;
    double length_z;
    bool periodic;
};

}  // namespace packfold
