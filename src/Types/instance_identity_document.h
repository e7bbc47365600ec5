// The instance identity document as the metadata service returns it (a JSON
// object). Keys the record does not know are ignored; a missing key leaves its
// field empty.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "Types/record.h"

namespace morvath::types {

struct InstanceIdentityDocument {
  std::string AvailabilityZone;
  std::vector<std::string> BillingProducts;
  std::string ImageID;
  std::string InstanceID;
  std::string InstanceType;
  std::string PrivateIP;
  std::string Region;

  static constexpr auto Fields() {
    using D = InstanceIdentityDocument;
    return std::tuple{
        Field{"AvailabilityZone", "availabilityZone", &D::AvailabilityZone},
        Field{"BillingProducts", "billingProducts", &D::BillingProducts},
        Field{"ImageID", "imageId", &D::ImageID},
        Field{"InstanceID", "instanceId", &D::InstanceID},
        Field{"InstanceType", "instanceType", &D::InstanceType},
        Field{"PrivateIP", "privateIp", &D::PrivateIP},
        Field{"Region", "region", &D::Region},
    };
  }
};

}  // namespace morvath::types
