#include "connection/session_clipboard.h"
#include "connection/session_feature.h"
#include "connection/session_files.h"
#include "connection/session_input.h"
#include "connection/session_recording.h"
#include "connection/session_routes.h"
#include "connection/session_screen.h"
#include "connection/session_sound.h"
#include "connection/session_sync.h"

namespace qm {

SessionFeatures make_session_features(SessionContext& s) {
    SessionFeatures features;
    features.push_back(std::make_unique<InputFeature>());
    // Before the file feature: it sees the peer's "QMRESUMECAPS1" on the way.
    features.push_back(std::make_unique<ClipboardFeature>(s));
    features.push_back(std::make_unique<ScreenFeature>());
    // After the screen: its prepare sees what the screen's prepare just reported.
    features.push_back(std::make_unique<RoutesFeature>());
    features.push_back(std::make_unique<SessionFiles>(s));
    features.push_back(std::make_unique<SyncFeature>(s));
    features.push_back(std::make_unique<SoundFeature>(s));
    features.push_back(std::make_unique<SourceRecordingFeature>(s));
    return features;
}

}  // namespace qm
