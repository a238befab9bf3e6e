// An in-memory AccountService for the flows' unit tests: scripted answers,
// recorded calls.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "account/account_service.h"

namespace velmora::test {

class FakeService : public AccountService {
public:
    // Answers are taken in order; the last one repeats.
    std::deque<Result<Registration>> registrations;
    std::deque<DeviceInfoAnswer> infos;
    Status deletion;
    std::vector<IdentityReading> sources;

    std::vector<std::string> infoTokens;     // the token of each device-information call
    std::vector<std::string> deletedTokens;  // the token of each deleteDevice call
    int registrationCount = 0;

    Result<Registration> registerDevice() override {
        ++registrationCount;
        return next(registrations);
    }
    DeviceInfoAnswer deviceInfoAnswer(const std::string& token) override {
        infoTokens.push_back(token);
        return next(infos);
    }
    Status deleteDevice(const std::string& token) override {
        deletedTokens.push_back(token);
        return deletion;
    }
    std::vector<IdentityReading> identity() override { return sources; }

private:
    template <class T>
    static T next(std::deque<T>& q) {
        T v = q.front();
        if (q.size() > 1) q.pop_front();
        return v;
    }
};

}  // namespace velmora::test
