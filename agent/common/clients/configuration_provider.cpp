/*
 * Turns the command-line flags into one credentials provider. A configuration file path takes
 * precedence over dev, and the instance-principal provider is given AppendIMDSCerts as its hook
 * for adjusting the HTTP dispatcher.
 */
#include "agent/common/clients/configuration_provider.h"

#include "agent/common/clients/imds_certs.h"
#include "agent/common/configutil/flags.h"
#include "agent/common/logger/logger.h"
#include "agent/qelm/auth/configuration.h"
#include "cloudclient/common/providers.h"

namespace telvar::clients {

base::Result<std::shared_ptr<cloudclient::ConfigurationProvider>> GetConfigurationProvider(const base::Env& env) {
  const configutil::CommandLine& flags = configutil::Flags();
  if (flags.dev && flags.qelmConfig.empty()) return cloudclient::DefaultConfigProvider();
  if (!flags.qelmConfig.empty()) return cloudclient::ConfigurationProviderFromFile(flags.qelmConfig);
  // Captures a copy of env, so the callback does not depend on the caller's reference.
  auto appendCerts = [env](auth::Dispatcher d) { return AppendIMDSCerts(std::move(d), env); };
  auto provider =
      auth::newInstancePrincipalConfigurationProvider("", appendCerts, true, env.settings, *env.clock, *env.random);
  if (!provider) {
    LOGF("{}", provider.error());
    return base::Fail(provider.error());
  }
  return provider;
}

}  // namespace telvar::clients
