#include "connection/session_feature.h"

namespace qm {

SessionFeatures make_session_features(SessionContext&) {
    SessionFeatures features;
    return features;
}

}  // namespace qm
