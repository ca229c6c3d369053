// The sharpen pass: one full-screen triangle through a 3x3 cross-shaped unsharp kernel. The
// texture has one mip level and the sampler filters linearly both ways, so Sample reads level 0
// (SampleLevel would say so outright, but some HLSL compilers refuse it in ps_5_0).
#pragma once

namespace velmo::windows {

inline constexpr char kSharpenShaderName[] = "velmo_preview_sharpen";

inline constexpr char kSharpenShaderSource[] = R"hlsl(
Texture2D<float4> sourceTexture : register(t0);
SamplerState linearClamp : register(s0);

cbuffer SharpenConstants : register(b0) {
    float2 texelSize;
    float amount;
    float unused;
};

struct VertexOutput {
    float4 position : SV_POSITION;
    float2 uv : TEXCOORD0;
};

VertexOutput vertex_main(uint index : SV_VertexID) {
    VertexOutput output;
    output.uv = float2((index * 2) & 2, index & 2);
    output.position = float4(output.uv.x * 2.0 - 1.0, 1.0 - output.uv.y * 2.0, 0.0, 1.0);
    return output;
}

float4 pixel_main(VertexOutput input) : SV_TARGET {
    float3 center = sourceTexture.Sample(linearClamp, input.uv).rgb;
    float strength = amount * 0.35;
    float3 neighbors = sourceTexture.Sample(linearClamp, input.uv + float2(texelSize.x, 0.0)).rgb +
                       sourceTexture.Sample(linearClamp, input.uv - float2(texelSize.x, 0.0)).rgb +
                       sourceTexture.Sample(linearClamp, input.uv + float2(0.0, texelSize.y)).rgb +
                       sourceTexture.Sample(linearClamp, input.uv - float2(0.0, texelSize.y)).rgb;
    return float4(saturate(center * (1.0 + 4.0 * strength) - neighbors * strength), 1.0);
}
)hlsl";

}  // namespace velmo::windows
