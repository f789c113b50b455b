#include "app/flows/update_history_view.h"

namespace kaldo {

StatusView presentWithHistory(const StatusView& presented, bool launch_failure_current,
                              const std::optional<std::string>& untold_outcome) {
  StatusView view = presented;
  if (launch_failure_current) {
    // A newer build may be the fix: the player must still be able to take it.
    if (view.showUpdate) {
      view.detail = std::string(kLaunchFailureText);
    } else {
      view = errorView(std::string(kLaunchFailureText), true);
    }
  }
  if (untold_outcome) view.detail = view.detail.empty() ? *untold_outcome : view.detail + "；" + *untold_outcome;
  return view;
}

}  // namespace kaldo
